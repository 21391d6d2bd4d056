// The snapshot of the call statistics and the streams' live state that the
// companion tool's "Connection" row shows, and the commands `ondrel_channel`
// and `ondrel_watch`.
#pragma once

#include "base/json_read.hpp"
#include "features/companion/client/call_stats.hpp"

namespace ondrel {

class Dispatcher;

// {seconds, calls, per_second, live, kinds[]} of the table at `now`.
Json call_stats_answer_of(const CallStatsTable& table, const Json& live, std::chrono::steady_clock::time_point now);
Json call_stats_answer();

}  // namespace ondrel
