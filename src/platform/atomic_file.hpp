// Whole-file writes: a temporary file in the same folder, created new with
// the given mode and without following links, flushed, then renamed over
// the target (which replaces a link rather than writing through it).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode = 0600);

// Reads a regular file (links are not followed) of at most `limit` bytes.
// None when it is missing; an error sentence when it is something else.
std::expected<std::optional<std::string>, std::string> read_file_bounded(const std::filesystem::path& path,
                                                                         size_t limit);

// Moves a damaged file aside as "<name>.damaged" so it cannot be overwritten.
void set_aside_damaged(const std::filesystem::path& path);

}  // namespace ondrel
