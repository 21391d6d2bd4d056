// The shared copy of recent bus messages that the primary event stream keeps
// current (snapshots and new messages from the daemon), and the per-connection
// totals of tool calls that go to the page once a second instead of once per
// call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {

inline constexpr size_t kMessageViewRows = 300;
inline constexpr int kMessageViewQueryLimit = 200;

struct MessageView {
  std::optional<uint64_t> loaded_at;  // microseconds since the epoch
  std::vector<Json> rows;             // ascending by timestamp, then id
  std::optional<std::string> cursor;
  bool synced = false;
};

// Microseconds since the epoch; 0 before it.
uint64_t now_micros();

// An RFC 3339 time as microseconds since the epoch; none when it does not read.
std::optional<int64_t> parse_rfc3339_micros(std::string_view text);

// Takes one bus message into the view; false when it is not taken (not an
// object with a string id, or expired at `now`).
bool bus_view_page(MessageView& view, const Json& row, uint64_t now);
// The rows, while the view is synced and loaded less than 25 s ago (expired
// rows left out); none otherwise.
std::optional<std::vector<Json>> bus_view_rows();

std::optional<int64_t> parse_view_cursor(std::string_view text);
void advance_view_cursor(MessageView& view, const Json& value);

// "&view=messages&limit=200" and, with a cursor, "&cursor=" and the cursor.
std::string message_view_query();
void mark_view_unsynced();
// Handlers of a message-view stream; each returns the event to forward.
Json on_view_message(const Json& data, const std::string& root);
Json on_view_snapshot(const Json& data, const std::string& root);

// Runs `fn` on the process-wide view under its lock (for the bus reader and
// tests).
template <class F>
auto with_message_view(F&& fn);

std::mutex& message_view_mutex();
MessageView& message_view_locked();

template <class F>
auto with_message_view(F&& fn) {
  std::lock_guard lk(message_view_mutex());
  return fn(message_view_locked());
}

// ---- tool-call batches

struct ToolCallBatch {
  std::mutex mu;
  uint64_t count = 0;
  uint64_t tokens_original = 0;
  uint64_t tokens_saved = 0;
  std::optional<std::chrono::steady_clock::time_point> first_at;
  // The clock the batch's second is measured and waited on; empty: the real one.
  SteadyNow now;
  SteadySleep sleep;
};

// Counts one "tool_call" event's data into the batch.
void count_tool_call(ToolCallBatch& batch, const Json& data);
// The "ondrel-event" payload of the batch's totals.
Json tool_calls_payload(uint64_t count, uint64_t original, uint64_t saved, const std::string& root);
// Thread body: every 250 ms, emits the totals once a second has passed
// since the first counted call; a last emission when `running` goes false.
void run_tool_call_batcher(std::shared_ptr<ToolCallBatch> batch, std::shared_ptr<std::atomic<bool>> running,
                           AppHandle* app, std::string root);

}  // namespace ondrel
