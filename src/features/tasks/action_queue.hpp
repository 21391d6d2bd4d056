// Task actions while the team's cloud rate-limits this computer: such an
// action waits in a per-task queue and is sent again by a thread of its own
// with growing waits, for up to 900 seconds; its end is reported with the
// event "cloud-task-retry" and a line on standard error. Actions on one task
// never run at the same time; a newer one replaces a queued one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "features/tasks/task_ack.hpp"

namespace ondrel {

class HostFileService;

class AppHandle;

// The handle the reports go out through; the first one set stays.
void set_tasks_context(AppHandle& app);

bool is_rate_limit_text(std::string_view lower);
std::optional<uint64_t> retry_in_seconds(std::string_view lower);
// None when the answer is not a rate limit, else the wait in seconds (1..900).
std::optional<uint64_t> rate_limit_delay(const Json& answer);
// The wait before retry `i` after a tool wait of `d` seconds.
std::chrono::nanoseconds retry_backoff(uint64_t d, unsigned i);

// The action through the queue; the answer of the run, the queued answer or
// the already-queued answer, with `cancelled` and `earlier` where they apply.
Json task_action_queue(HostFileService& host_files, const std::string& folder, const std::optional<std::string>& host,
                       uint64_t number, const TaskAction& action);

// ---- for tests: the runner, the 900-second budget and the backoff floors
// (seconds of i = 1.., before the factor), and the queue's state.
struct QueueTestHooks {
  std::function<Json(const std::string&, const std::optional<std::string>&, uint64_t, const TaskAction&)> run;
  std::optional<std::chrono::nanoseconds> budget;
  std::optional<std::chrono::nanoseconds> floor_unit;  // 10 s normally
  std::optional<std::chrono::nanoseconds> second;      // one "second" of the tool's waits
  SteadyNow now;                                       // the clock of the waits; empty: the real one
  SteadySleep sleep;
};
void set_queue_test_hooks(QueueTestHooks hooks);
void reset_task_queue_for_tests();
size_t queued_action_count();
// Ends kept for the next action on their task (no application to tell).
size_t kept_action_ends();

}  // namespace ondrel
