// A session's large tool results: an index per transcript file, kept up to
// date by reading only what was appended, and the full text of one result
// from the companion tool's archive or from the transcript line that holds
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::session_data {

// Results of at least this many characters are listed even without a marker.
inline constexpr size_t kLargeResultChars = 4096;
inline constexpr size_t kMaxResultEntries = 200;
inline constexpr size_t kMaxPendingCalls = 4096;
inline constexpr size_t kMaxTrackedTranscripts = 32;
inline constexpr uint64_t kScanWindow = 33554432;  // 32 MiB
inline constexpr size_t kResultTextMax = 2097152;  // 2 MiB
inline constexpr size_t kArchiveReadMax = kResultTextMax + 4;

struct ToolResultEntry {
  std::string id, tool, arg;
  uint64_t size = 0;
  std::string summary, ts;
  std::optional<std::string> archive;
  bool error = false;
  Json to_json() const;

  static constexpr std::string_view record_name = "ToolResultEntry";
  static constexpr std::size_t array_min = 8;
  static constexpr auto fields() {
    using E = ToolResultEntry;
    return std::tuple{required("id", &E::id),           required("tool", &E::tool),       required("arg", &E::arg),
                      required("size", &E::size),       required("summary", &E::summary), required("ts", &E::ts),
                      required("archive", &E::archive), required("error", &E::error)};
  }
};

struct ToolResultText {
  std::string text;
  bool truncated = false;
  std::string source;  // "archive" or "transcript"
  Json to_json() const;

  static constexpr std::string_view record_name = "ToolResultText";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using T = ToolResultText;
    return std::tuple{required("text", &T::text), required("truncated", &T::truncated), required("source", &T::source)};
  }
};

// The companion tool's archive folders, in the order they are tried.
std::vector<std::string> archive_dirs();
// The archive id a result text names ("ctx_expand id=…", "ctx_expand(id=\"…",
// "ctx_expand(id=…"), none when it names none.
std::optional<std::string> find_expand_marker(std::string_view text);
// <folder>/<first two characters>/<id>.txt of the first folder that holds it
// as a regular file with one link, opened without following links.
std::optional<UniqueFd> open_archive_file(const std::vector<std::string>& folders, std::string_view id);
// The first line of a result text that says what it holds, without the
// companion tool's framing lines; at most 140 characters.
std::string result_summary(std::string_view text);
// A result block's text: its string "content", or the "text" strings of its
// content blocks joined with line feeds.
std::string result_block_text(const Json& block);

// The transcript of a session here (local true) or the local copy of a
// host's transcript (local false); none when there is no file.
struct TranscriptFile {
  std::string path;
  bool local = true;
};
std::optional<TranscriptFile> find_transcript_task(const std::string& cwd, const std::string& id,
                                                   const std::optional<std::string>& host);

// The transcript's large results, oldest first; empty on any failure.
std::vector<ToolResultEntry> scan_tool_results(const std::string& transcript);
// One indexed result in full, cut at 2 MiB; none when it is not indexed or
// its line no longer holds it.
std::optional<ToolResultText> read_tool_result_archive(const std::string& transcript, const std::string& tool_use_id,
                                                       bool local);

// Text cut at the last character boundary at or before `max` bytes.
std::string cut_at_char_boundary(std::string text, size_t max, bool& truncated);

void reset_tool_results_for_tests();

}  // namespace ondrel::session_data
