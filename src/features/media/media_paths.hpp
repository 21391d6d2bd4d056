// Media kinds by file name, and the per-session set of files a session's
// agent wrote, which may be shown in the media viewer wherever they lie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// "image" (png, jpg, jpeg, webp, gif, heic, heif), "svg" or "pdf" by the text
// after the last "." of the path, ASCII letters lower-cased; else none.
std::optional<std::string> media_kind_for_path(std::string_view path);

// Adds a path to the set of a session's agent-written files.
void allow_media_path(const std::string& session, const std::string& path);
// Whether the session's set holds the path (compared as given); false for an
// empty session id or an unknown session.
bool media_path_allowed(const std::string& session, const std::string& path);

}  // namespace ondrel
