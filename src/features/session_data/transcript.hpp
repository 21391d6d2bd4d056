// A Claude Code transcript (JSON lines) read into the picture the
// conversation view shows: display items, changed files, context size,
// model, an open question and the turn state. Only the file's tail is read;
// answers are cached per file by length and modification time, so a view
// that polls an unchanged file costs one stat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/media_paths/media.hpp"
#include "records/record.hpp"

namespace ondrel::session_data {

struct AgentCall {
  std::string tool_use_id;
  std::string description = "Subagent";
  std::string kind = "general-purpose";
  std::optional<std::string> model;
  bool background = false;

  static constexpr std::string_view record_name = "AgentCall";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using A = AgentCall;
    return std::tuple{required("tool_use_id", &A::tool_use_id), required("description", &A::description),
                      required("kind", &A::kind), required("model", &A::model), required("background", &A::background)};
  }
};

struct TranscriptItem {
  std::string kind;  // "user", "assistant", "incoming", "work", "agent"
  std::string text;
  std::string ts;
  std::vector<std::pair<std::string, std::string>> tools;
  std::vector<std::string> ids, notes, results;
  std::optional<std::string> from;
  std::optional<AgentCall> agent;
  Json to_json() const;

  static constexpr std::string_view record_name = "TranscriptItem";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using I = TranscriptItem;
    return std::tuple{required("kind", &I::kind),
                      required("text", &I::text),
                      required("ts", &I::ts),
                      required("tools", &I::tools),
                      field("ids", &I::ids, Omit::when_empty),
                      field("notes", &I::notes, Omit::when_empty),
                      field("results", &I::results, Omit::when_empty),
                      required("from", &I::from),
                      field("agent", &I::agent, Omit::when_none)};
  }
};

struct ArtifactEntry {
  std::string path;
  std::optional<std::string> url;
  std::string action;
  uint32_t count = 1;
  std::string ts, first;
  Json to_json() const;

  static constexpr std::string_view record_name = "ArtifactEntry";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using A = ArtifactEntry;
    return std::tuple{required("path", &A::path),   required("url", &A::url), required("action", &A::action),
                      required("count", &A::count), required("ts", &A::ts),   required("first", &A::first)};
  }
};

struct TranscriptView {
  std::vector<TranscriptItem> items;
  uint64_t context_tokens = 0;
  std::optional<std::string> model;
  bool truncated = false;
  std::vector<ArtifactEntry> artifacts;
  Json pending_ask;  // null when no question waits
  bool turn_open = false;
  std::vector<MediaCandidate> media;
  std::string stamp;
  Json to_json() const;

  static constexpr std::string_view record_name = "TranscriptView";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using V = TranscriptView;
    return std::tuple{required("items", &V::items),
                      required("context_tokens", &V::context_tokens),
                      required("model", &V::model),
                      required("truncated", &V::truncated),
                      required("artifacts", &V::artifacts),
                      required("pending_ask", &V::pending_ask),
                      required("turn_open", &V::turn_open),
                      field("media", &V::media, Omit::when_empty),
                      field("stamp", &V::stamp, Omit::when_empty)};
  }
};
using SharedView = std::shared_ptr<const TranscriptView>;

// The answer to a poll whose stamp is still the transcript's: nothing changed.
struct UnchangedView {
  Always<true> same;

  static constexpr std::string_view record_name = "UnchangedView";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("same", &UnchangedView::same)}; }
};

inline constexpr uint64_t kFirstWindow = 2097152;     // 2 MiB
inline constexpr uint64_t kLargestWindow = 67108864;  // 64 MiB
inline constexpr size_t kTranscriptLimit = 400;

// The link prefix of a published artifact (a setting of the parser).
inline constexpr std::string_view kArtifactLinkPrefix = "https://claude.ai/artifact/";

// A file's bytes from the offset `start_of(length)` to its end, and its
// length; none when it cannot be opened or read.
struct FilePart {
  std::string bytes;
  uint64_t length = 0;
  uint64_t start = 0;
};
std::optional<FilePart> read_file_part(const std::string& path, const std::function<uint64_t(uint64_t)>& start_of);
// The last `window` bytes, as text (invalid UTF-8 replaced).
std::optional<FilePart> read_tail_text(const std::string& path, uint64_t window);
// Each line of `text` ("\r" before "\n" dropped; a last line without "\n"
// counts); the first is left out when `skip_first` (a tail that may begin
// inside a line).
void for_each_line(std::string_view text, bool skip_first, const std::function<void(std::string_view)>& fn);
// The "text" strings of an array's blocks, joined with line feeds.
std::string joined_texts(const Json& blocks);

// Parses the last `window` bytes of the transcript at `path`; none when the
// file cannot be opened or read.
std::optional<TranscriptView> parse_transcript(const std::string& path, const std::string& project,
                                               const std::string& session_id, size_t limit, bool include_sidechains,
                                               uint64_t window);

// The cached reader: the tail window grows (2, 8, 32, 64 MiB) until enough
// items are found, and the window a file needed is remembered.
SharedView read_transcript_entries(const std::string& path, const std::string& project, const std::string& session_id,
                                   size_t limit, bool include_sidechains);

// "<length>:<mtime in ns>".
std::string transcript_stamp(uint64_t length, unsigned __int128 mtime_ns);

// The artifact paths any parse listed; artifact reads accept only these.
bool is_listed_artifact(const std::string& path);
void list_artifact(const std::string& path);

// Window the reader remembers for a path (none when it never read it).
std::optional<uint64_t> remembered_window(const std::string& path);
size_t transcript_cache_size();
void reset_transcript_caches_for_tests();

}  // namespace ondrel::session_data
