// The Orchestrator's usage read from her transcript: context size, the day's
// tokens and wakes, her last compaction, hand-off and open question, and
// token totals. The reading is incremental: a process-wide cache keeps, per
// transcript file, the offset read up to and what was derived so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

struct UsageTokens {
  uint64_t input = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;
  bool operator==(const UsageTokens&) const = default;

  static constexpr std::string_view record_name = "UsageTokens";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using U = UsageTokens;
    return std::tuple{required("input", &U::input), required("cache_read", &U::cache_read),
                      required("cache_write", &U::cache_write), required("output", &U::output)};
  }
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

  static constexpr std::string_view record_name = "QueenUsage";
  static constexpr std::size_t array_min = 11;
  static constexpr auto fields() {
    using U = QueenUsage;
    return std::tuple{required("context_tokens", &U::context_tokens),
                      required("tokens_today", &U::tokens_today),
                      required("fresh_today", &U::fresh_today),
                      required("wakes_today", &U::wakes_today),
                      required("tick_wakes_today", &U::tick_wakes_today),
                      required("compacted_at", &U::compacted_at),
                      required("handoff_at", &U::handoff_at),
                      required("handoff_saved_at", &U::handoff_saved_at),
                      required("asks_at", &U::asks_at),
                      required("tokens", &U::tokens),
                      required("wakes_since_ask", &U::wakes_since_ask)};
  }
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
// local copy); none when nothing could be read.
std::optional<QueenUsage> queen_usage_of(HostFileService& host_files, const std::string& cwd, const std::string& id,
                                         const std::optional<std::string>& host, const std::string& since,
                                         const std::optional<std::string>& conv);
// The same as JSON (null for none).
Json queen_usage_command(HostFileService& host_files, const std::string& cwd, const std::string& id,
                         const std::optional<std::string>& host, const std::string& since,
                         const std::optional<std::string>& conv);

}  // namespace ondrel
