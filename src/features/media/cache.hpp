// The media cache: renderings (PDF pages, thumbnails, JPEGs of HEIC images)
// kept in "media-cache" of the data folder for one run (render.hpp makes
// them).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::media {

// Modification time in nanoseconds since the epoch; 0 when before it.
unsigned __int128 file_mtime_ns(const struct stat& st);

// The rendering's file in the cache folder (created on demand); none before
// the data folder is recorded or when the folder cannot be made.
std::optional<std::filesystem::path> media_cache_path(const std::string& source, uint64_t size,
                                                      unsigned __int128 mtime_ns, std::string_view variant,
                                                      std::string_view ext);
// "p<page>w<width>", "t<width>" or `key`.
std::string page_variant(uint32_t page, uint32_t width);
std::string thumb_variant(bool thumb, uint32_t width, std::string_view key);

// Records the data folder (the first call wins) and moves the previous run's
// cache aside to "media-cache.old-<pid>", deleted on a thread of its own.
void rotate_media_cache(const std::filesystem::path& data_dir);
// The recorded data folder.
std::optional<std::filesystem::path> media_data_dir();
void set_media_data_dir_for_tests(const std::optional<std::filesystem::path>& dir);

}  // namespace ondrel::media
