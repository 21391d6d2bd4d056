// The first lines of a file a session shows (`media_excerpt`), for the file
// cards under a conversation's turns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::media {

inline constexpr uint64_t kHostTextLimit = 2097152;  // 2 MiB
inline constexpr size_t kExcerptBytes = 32768;
inline constexpr size_t kExcerptLines = 200;

// "image", "svg", "pdf", "text" or "file".
std::string excerpt_kind_for_path(std::string_view path);
Json new_excerpt_record(const std::string& path);
// Fills "text" and "truncated", or "binary"; fails with the system's text.
std::expected<void, std::string> read_text_excerpt(const std::string& path, uint64_t size, Json& record);

std::expected<Json, std::string> media_excerpt(const std::string& cwd, const std::string& session,
                                               const std::string& path, const std::optional<std::string>& host);

}  // namespace ondrel::media
