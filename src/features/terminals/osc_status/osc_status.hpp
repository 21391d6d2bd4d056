// Status reports that a program writes into its terminal as the escape
// sequence ESC ] 7501 ; key=value;... BEL (or ESC \). Each terminal reader
// feeds its output to a watcher, which recognises the sequences, drops
// repeats and replayed output, limits the rate and emits "agent-event".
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

#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class AppHandle;

enum class AgentStatus : uint8_t { working, waiting, done, error };

std::string_view agent_status_name(AgentStatus s);

struct StatusReport {
  std::optional<std::string> msg;
  std::optional<uint8_t> progress;
  std::optional<AgentStatus> state;
  bool operator==(const StatusReport&) const = default;
};

// The report of one sequence body, or none when the body is dropped or
// carries nothing.
std::optional<StatusReport> parse_status_body(std::string_view body);

// The `msg` value decoded and cleaned: percent escapes, white space runs
// as one space, invisible characters dropped, at most 200 characters.
std::string clean_status_text(std::string_view raw);

// The byte scanner; its state carries over between chunks.
class StatusScanner {
 public:
  // Scans the bytes and appends the reports of the sequences completed in
  // them, in order.
  void scan(std::string_view bytes, std::vector<StatusReport>& out);

 private:
  enum class State { Ground, Escape, OscNumber, OscBody, OscBodyEscape, Overflow, OverflowEscape };
  State state_ = State::Ground;
  std::string number_;
  std::string body_;
};

// The "agent-event" payload that carries a report for a terminal session.
Json status_event_json(std::string_view session_id, const StatusReport& report);

struct TerminalsState;

// Replay hints, kept in the terminals' state: the terminal starter notes how
// much of a kept session's output is replayed before its reader starts.
void note_replay_hint(TerminalsState& terminals, std::string_view session_id, bool count_known, uint64_t count);

class StatusWatcher;
using StatusWatcherPtr = std::shared_ptr<StatusWatcher>;

// The watcher of one terminal, whose rate limit and held-back reports run on
// `now` and `sleep` (empty: the real clock); it takes the session's replay
// hint from `terminals`. The application handle must outlive the watcher's
// flusher thread (the application's handle lives until exit).
StatusWatcherPtr status_watcher_new(AppHandle& app, TerminalsState& terminals, std::string session_id,
                                    SteadyNow now = {}, SteadySleep sleep = {});
void status_watcher_feed(const StatusWatcherPtr& watcher, std::string_view chunk);
// Whether a held-back report still waits for its flusher (for tests and
// orderly shutdown).
bool status_watcher_flushing(const StatusWatcherPtr& watcher);

class StatusWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  StatusWatcher(AppHandle& app, std::string session_id, SteadyNow now, SteadySleep sleep)
      : app_(app), id_(std::move(session_id)), now_(std::move(now)), sleep_(std::move(sleep)) {}

 private:
  friend StatusWatcherPtr status_watcher_new(AppHandle&, TerminalsState&, std::string, SteadyNow, SteadySleep);
  friend void status_watcher_feed(const StatusWatcherPtr&, std::string_view);
  friend bool status_watcher_flushing(const StatusWatcherPtr&);
  friend void run_status_flusher(StatusWatcherPtr);

  enum class Phase { SkipCount, Burst, Live };

  Clock::time_point due_locked() const;
  std::optional<StatusReport> take_locked(StatusReport r, Clock::time_point now);
  void emit(const StatusReport& r);

  Clock::time_point now() const { return read_clock(now_); }

  AppHandle& app_;
  const std::string id_;
  const SteadyNow now_;
  const SteadySleep sleep_;
  std::atomic<bool> flusher_{false};

  std::mutex mu_;
  StatusScanner scanner_;
  std::optional<StatusReport> last_;
  std::optional<StatusReport> pending_;
  std::optional<Clock::time_point> last_time_;
  std::optional<AgentStatus> last_state_;
  Phase phase_ = Phase::Live;
  uint64_t skip_left_ = 0;
  uint64_t burst_bytes_ = 0;
  Clock::time_point burst_time_{};
};

}  // namespace ondrel
