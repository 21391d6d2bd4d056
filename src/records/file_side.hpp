// One side of a changed file as the review and the git panel show it: its
// text, or that it is too large or not text (with its size); none when the
// file is absent there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "records/record.hpp"

namespace ondrel {

struct SideText {
  std::string text;

  static constexpr std::string_view record_name = "SideText";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("text", &SideText::text)}; }
};
struct SideTooLarge {
  Always<true> too_large;
  uint64_t size = 0;

  static constexpr std::string_view record_name = "SideTooLarge";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("too_large", &SideTooLarge::too_large), required("size", &SideTooLarge::size)};
  }
};
struct SideBinary {
  Always<true> binary;
  uint64_t size = 0;

  static constexpr std::string_view record_name = "SideBinary";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("binary", &SideBinary::binary), required("size", &SideBinary::size)};
  }
};
using FileSide = std::optional<std::variant<SideText, SideTooLarge, SideBinary>>;

}  // namespace ondrel
