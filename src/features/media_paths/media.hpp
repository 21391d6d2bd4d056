// The media a conversation names: media kinds by file name, the files a
// transcript read shows beside its display items, and the per-session set of
// files a session's agent wrote or the person attached, which may be shown
// in the media viewer wherever they lie.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// "image" (png, jpg, jpeg, webp, gif, heic, heif), "svg" or "pdf" by the text
// after the last "." of the path, ASCII letters lower-cased; else none.
std::optional<std::string> media_kind_for_path(std::string_view path);

// Adds the canonical form of a path (links resolved) to the session's set;
// nothing for an empty session id or a path that does not resolve. A set
// that already holds kAllowedPerSession paths is emptied first.
void allow_media_path(const std::string& session, const std::string& path);
// Whether the session's set holds the path (compared as paths; callers pass
// a canonical path); false for an empty session id or an unknown session.
bool media_path_allowed(const std::string& session, const std::string& path);
inline constexpr size_t kAllowedPerSession = 4096;
// Empties the table (for tests).
void forget_allowed_media_for_tests();

// A file a conversation showed or touched, for the media viewer.
struct MediaCandidate {
  std::string path;
  size_t at = 0;
  std::string via;  // "read", "written", "result", "attached"
  bool operator==(const MediaCandidate&) const = default;

  static constexpr std::string_view record_name = "MediaCandidate";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using M = MediaCandidate;
    return std::tuple{required("path", &M::path), required("at", &M::at), required("via", &M::via)};
  }
};

// Gathers the media of one transcript read, in transcript order.
class MediaCollector {
 public:
  MediaCollector(std::string session_id, std::string project)
      : session_id_(std::move(session_id)), folder_(std::move(project)) {}
  // A tool call of the agent: `id` absent when the call has none, `change` the
  // tool's change kind ("edited", "written", "published"), `paths` the
  // input's paths made absolute, `at` the call's display item.
  void media_from_tool_use(std::optional<std::string_view> id, std::optional<std::string_view> change,
                           std::string_view name, const std::vector<std::string>& paths, size_t at);
  // A "tool_result" block of a user entry; `at` the last display item so far.
  void media_from_tool_result(const Json& block, size_t at);
  // A message the person typed, shown as display item `at`.
  void media_from_text(std::string_view text, size_t at);
  // The candidates, without those of the `removed` oldest items and the
  // others' item index lowered by that number.
  std::vector<MediaCandidate> take(size_t removed);

 private:
  void add(std::string path, size_t at, const char* via);
  bool inside_folder(std::string_view path) const;

  std::string session_id_, folder_;
  std::vector<MediaCandidate> found_;
  std::map<std::string, std::vector<std::string>, std::less<>> pending_;
};

}  // namespace ondrel
