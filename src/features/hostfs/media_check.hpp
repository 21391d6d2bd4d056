// Whether a file may be shown in a session's media viewer, here or on a
// host: images, SVG and PDF files (unless any kind is allowed) inside the
// session's folder, or files the session's agent wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ondrel {

class HostFileService;

inline constexpr const char* kNotMedia = "Not an image or PDF.";
inline constexpr const char* kNotSessionMedia =
    "Only files in the session's folder, or ones its agent wrote, can be shown here.";

struct MediaCheck {
  enum class Kind { Allowed, NotFound, Refused };
  Kind kind = Kind::NotFound;
  std::string path;  // Allowed: the file with links resolved
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
  std::string refusal;  // Refused: the sentence
};

MediaCheck check_media_path(HostFileService& files, const std::optional<std::string>& host,
                            const std::string& session_folder, const std::string& session_key, const std::string& path,
                            bool any_kind);

}  // namespace ondrel
