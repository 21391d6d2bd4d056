// The Orchestrator's usage read from her transcript: context size, the day's
// tokens and wakes, her last compaction, hand-off and open question, and
// token totals. The reading is incremental: a process-wide cache keeps, per
// transcript file, the offset read up to and what was derived so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

struct UsageTokens {
  uint64_t input = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;
  bool operator==(const UsageTokens&) const = default;
};

struct QueenUsage {
  uint64_t context_tokens = 0;
  uint64_t tokens_today = 0;
  uint64_t fresh_today = 0;
  uint64_t wakes_today = 0;
  uint64_t tick_wakes_today = 0;
  std::optional<std::string> compacted_at;
  std::optional<std::string> handoff_at;
  std::optional<std::string> handoff_saved_at;
  std::optional<std::string> asks_at;
  UsageTokens tokens;
  uint64_t wakes_since_ask = 0;
};

Json queen_usage_json(const QueenUsage& u);
Json usage_tokens_json(const UsageTokens& t);

// Continues (or, for another since or conv, or a shorter file, restarts)
// the reading of the transcript; none when the file cannot be read.
std::optional<QueenUsage> read_transcript_usage(const std::string& path, const std::string& since,
                                                const std::optional<std::string>& conv);
// The transcript's token totals, continuing the state kept for it.
std::optional<UsageTokens> queen_usage_for_session(const std::string& path);
// The command's work: the transcript of `id` in `cwd` (on `host` through a
// local copy); null when nothing could be read.
Json queen_usage_command(const std::string& cwd, const std::string& id, const std::optional<std::string>& host,
                         const std::string& since, const std::optional<std::string>& conv);

}  // namespace ondrel
