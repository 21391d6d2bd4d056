// The snapshot of the call statistics and the streams' live state that the
// companion tool's "Connection" row shows, and the commands `ondrel_channel`
// and `ondrel_watch`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/call_stats.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

// One kind of call, most calls first; a figure that is not finite is null.
struct CallKindFigures {
  std::string key;
  uint64_t calls = 0;
  uint64_t failed = 0;
  std::optional<double> per_minute, avg_ms, max_ms;

  static constexpr std::string_view record_name = "CallKindFigures";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using K = CallKindFigures;
    return std::tuple{required("key", &K::key),       required("calls", &K::calls),
                      required("failed", &K::failed), required("per_minute", &K::per_minute),
                      required("avg_ms", &K::avg_ms), required("max_ms", &K::max_ms)};
  }
};

// The table over the seconds it counts (at least one); `live` is the
// streams' live state as the tool gave it.
struct CallStatsFigures {
  std::optional<uint64_t> seconds;
  uint64_t calls = 0;
  std::optional<double> per_second;
  Json live;
  std::vector<CallKindFigures> kinds;

  static constexpr std::string_view record_name = "CallStatsFigures";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using F = CallStatsFigures;
    return std::tuple{required("seconds", &F::seconds), required("calls", &F::calls),
                      required("per_second", &F::per_second), required("live", &F::live), required("kinds", &F::kinds)};
  }
};

// The answer of `ondrel_channel`: the live state and the figures.
struct ChannelAnswer {
  Json live;
  CallStatsFigures calls;

  static constexpr std::string_view record_name = "ChannelAnswer";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("live", &ChannelAnswer::live), required("calls", &ChannelAnswer::calls)};
  }
};

CallStatsFigures call_stats_answer_of(const CallStatsTable& table, const Json& live,
                                      std::chrono::steady_clock::time_point now);
CallStatsFigures call_stats_answer();

}  // namespace ondrel
