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

#include "base/json_read.hpp"

namespace ondrel::git {

inline constexpr size_t kSideLimit = 2097152;
inline constexpr size_t kBinaryProbe = 8000;

// {"text"}, {"binary", "size"} or {"too_large", "size"} for content at
// most the limit; `size` is the whole size in bytes (larger than the
// content only when the content was not read).
Json file_side_value(std::string_view content, uint64_t size);
Json file_side_value(const std::optional<std::string>& content);

// {"before", "after", "abs"}, or "This folder is not a git repository." /
// "Not a file of this repository.".
std::expected<Json, std::string> file_sides(const std::string& cwd, const std::string& path, bool staged,
                                            const std::optional<std::string>& orig);

}  // namespace ondrel::git
