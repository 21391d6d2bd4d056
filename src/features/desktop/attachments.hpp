// The record in which file-reading commands answer a file's content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// fields() ties each member to its JSON name, and to_json writes the record. All four entries are
// required and array_min is four as well, so a member added here needs its entry and a look at
// that count.
struct FileContent {
  std::string kind;
  std::string mime;
  std::string content;
  uint64_t size = 0;
  Json to_json() const;

  static constexpr std::string_view record_name = "FileContent";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("kind", &FileContent::kind), required("mime", &FileContent::mime),
                      required("content", &FileContent::content), required("size", &FileContent::size)};
  }
};

}  // namespace ondrel
