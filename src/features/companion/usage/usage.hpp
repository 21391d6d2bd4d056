// What the companion tool did for one agent conversation: its calls from
// the transcript, its own statistics of the sessions it ran there, and the
// hints about files read again and again and commands failing in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/usage/transcript_scan.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

std::vector<std::string> recent_known_ids(const std::vector<std::string>& known);
Json read_session_stats(const std::string& id);
Json cached_session_stats(const std::string& id);
// What the companion tool did for a conversation: the transcript's calls
// by class and its hints, and the tokens the tool's statistics say it saved
// of how many (null when unknown). `stats` tells how those were read: ""
// (not asked), "ok", "none" (with `stats_why`) or "unsupported".
struct SessionUsage {
  bool found = false;
  uint32_t reads = 0;
  uint32_t searches = 0;
  uint32_t shell = 0;
  uint32_t recalls = 0;
  uint32_t edits = 0;
  uint32_t other = 0;
  uint32_t kept_out = 0;
  uint32_t all_calls = 0;
  std::optional<uint64_t> saved;
  std::optional<uint64_t> original;
  std::vector<std::string> qv_ids;
  std::vector<WasteItem> waste;
  std::string stats;
  std::optional<std::string> stats_why;

  static constexpr std::string_view record_name = "SessionUsage";
  static constexpr std::size_t array_min = 15;
  static constexpr auto fields() {
    using M = SessionUsage;
    return std::tuple{
        required("found", &M::found), required("reads", &M::reads),       required("searches", &M::searches),
        required("shell", &M::shell), required("recalls", &M::recalls),   required("edits", &M::edits),
        required("other", &M::other), required("kept_out", &M::kept_out), required("all_calls", &M::all_calls),
        required("saved", &M::saved), required("original", &M::original), required("qv_ids", &M::qv_ids),
        required("waste", &M::waste), required("stats", &M::stats),       required("stats_why", &M::stats_why)};
  }
};

SessionUsage session_usage_local(const std::string& cwd, const std::string& id, const std::string& key,
                                 const std::vector<std::string>& known);
// The starting answer with the calls and hints of one transcript file (a
// session on a host, read from its local copy): no companion statistics.
SessionUsage session_usage_of_transcript(const std::string& path, const std::string& cwd);
bool claude_session_id_ok(const std::string& id);

void reset_session_stats_cache_for_tests();

}  // namespace ondrel
