// Bounded reads of files that must not be links, and setting damaged
// files aside. (Whole-file writes are in nofollow.hpp.)
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// Reads a regular file (links are not followed) of at most `limit` bytes.
// None when it is missing; an error sentence when it is something else.
std::expected<std::optional<std::string>, std::string> read_file_bounded(const std::filesystem::path& path,
                                                                         size_t limit);

}  // namespace ondrel
