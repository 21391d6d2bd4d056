// Both versions of one changed file for the diff view: HEAD and the index
// for a staged change, the index (or HEAD) and the worktree for an
// unstaged one. Each side is text, a note that it is binary or too large,
// or null when that version does not exist. Only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "records/file_side.hpp"
#include "records/record.hpp"

namespace ondrel::git {

inline constexpr size_t kSideLimit = 2097152;
inline constexpr size_t kBinaryProbe = 8000;

struct FileSides {
  FileSide before;
  FileSide after;
  std::string abs;

  static constexpr std::string_view record_name = "FileSides";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("before", &FileSides::before), required("after", &FileSides::after),
                      required("abs", &FileSides::abs)};
  }
};

// Text, binary or too large for content at most the limit; `size` is the
// whole size in bytes (larger than the content only when the content was
// not read).
FileSide file_side(std::string_view content, uint64_t size);
// The same as JSON.
Json file_side_value(std::string_view content, uint64_t size);
Json file_side_value(const std::optional<std::string>& content);

// Both sides, or "This folder is not a git repository." / "Not a file of
// this repository.".
std::expected<FileSides, std::string> read_file_sides(const std::string& cwd, const std::string& path, bool staged,
                                                      const std::optional<std::string>& orig);
// The same as JSON.
std::expected<Json, std::string> file_sides(const std::string& cwd, const std::string& path, bool staged,
                                            const std::optional<std::string>& orig);

}  // namespace ondrel::git
