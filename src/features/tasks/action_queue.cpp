/*
 * Runs an action on a shared task and, when the answer says the computer is rate-limited, queues
 * it and retries on a thread of its own until it gets another answer, is replaced or runs out of
 * time. A task holds at most one queued action: the same action again gets the remaining wait, a
 * different one takes its place. Each queued entry carries a generation number, by which its
 * thread notices that the entry is no longer its own. The end of a queued action is sent to the
 * app as an event, or kept for the next answer on that task while no app is set. Locks are taken
 * in the order task lock, table, hooks.
 */
#include "features/tasks/action_queue.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app_api/app_handle.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/unicode_case.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `next` serves the remaining wait told to a repeated call; the retry thread sleeps by its own
// figure. `generation` ties the entry to the thread started for it.
struct QueuedAction {
  TaskAction action;
  Clock::time_point next;
  uint64_t generation = 0;
};

struct Place {
  std::string folder;
  std::optional<std::string> host;  // as received
  uint64_t number = 0;
};

std::mutex g_table_mu;
std::map<std::string, QueuedAction> g_queued;
uint64_t g_generation = 0;

std::mutex g_ended_mu;
std::deque<std::pair<std::string, Json>> g_ended;

// Not owned: the app must outlive the retry threads, which emit through this pointer.
std::atomic<AppHandle*> g_context{nullptr};

std::mutex g_hooks_mu;
QueueTestHooks g_hooks;

// Returns a copy, so a hook runs without g_hooks_mu held and may itself change the hooks.
QueueTestHooks hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

Clock::time_point queue_now() { return read_clock(hooks().now); }

std::array<std::mutex, 32>& task_locks() {
  static std::array<std::mutex, 32> locks;
  return locks;
}

// Equal keys share a mutex; different keys may share one too and then just wait for each other.
// Never hold two of these at once, as both keys could lead to the same mutex.
std::mutex& lock_for(const std::string& key) {
  uint64_t h = 0;
  for (unsigned char c : key) h = h * 31 + c;
  return task_locks()[h % 32];
}

// Host and folder exactly as the call gave them (no host: an empty part).
// A part holding a NUL of its own is refused by the run before anything is
// queued, so such a key never meets one of a queued action.
std::string action_key(const Place& p) {
  // The NUL separators keep host "a" with folder "bc" apart from host "ab" with folder "c".
  return p.host.value_or("") + '\0' + p.folder + '\0' + std::to_string(p.number);
}

Json run_action(HostFileService& host_files, const Place& p, const TaskAction& a) {
  auto h = hooks();
  if (h.run) return h.run(p.folder, p.host, p.number, a);
  return task_action_run(host_files, p.folder, p.host, p.number, a);
}

std::chrono::nanoseconds unit_second() { return hooks().second.value_or(1s); }

Json accept_json(const std::optional<bool>& a) { return a ? Json(*a) : Json(nullptr); }

bool same_action(const TaskAction& x, const TaskAction& y) {
  return x.verb == y.verb && x.accept == y.accept && x.reason == y.reason;
}

Json queued_answer(uint64_t retry_in, const std::string& error) {
  return Json{{"ok", false}, {"code", "rate_limited"}, {"queued", true}, {"retry_in", retry_in}, {"error", error}};
}

// Checks and removes under one lock. Whoever gets true owns the end of the action and reports it,
// so one entry is not reported twice.
bool take_queued_if_current(const std::string& key, uint64_t gen) {
  std::lock_guard lk(g_table_mu);
  auto it = g_queued.find(key);
  if (it == g_queued.end() || it->second.generation != gen) return false;
  g_queued.erase(it);
  return true;
}

bool queued_is_current(const std::string& key, uint64_t gen) {
  std::lock_guard lk(g_table_mu);
  auto it = g_queued.find(key);
  return it != g_queued.end() && it->second.generation == gen;
}

bool reschedule_queued(const std::string& key, uint64_t gen, std::chrono::nanoseconds w) {
  std::lock_guard lk(g_table_mu);
  auto it = g_queued.find(key);
  if (it == g_queued.end() || it->second.generation != gen) return false;
  it->second.next = queue_now() + w;
  return true;
}

void report_queued_action_end(const Place& p, const TaskAction& a, const Json& answer) {
  // A member the answer lacks becomes null in the event.
  auto member = [&](const char* k) { return answer.contains(k) ? answer[k] : Json(); };
  CloudTaskRetryEvent ended{p.host,       p.folder,           p.number,       a.verb,          a.accept,
                            member("ok"), member("given_up"), member("code"), member("error"), member("state")};
  Json payload = write_record(ended);
  log_line("ondrelapp", "shared task #%s %s: queued action ended: %s", std::to_string(p.number).c_str(), a.verb.c_str(),
           json::dump(payload).c_str());
  if (AppHandle* app = g_context.load()) {
    app->emit(events::cloud_task_retry, ended);
    return;
  }
  std::string key = action_key(p);
  std::lock_guard lk(g_ended_mu);
  for (auto it = g_ended.begin(); it != g_ended.end(); ++it)
    if (it->first == key) {
      g_ended.erase(it);
      break;
    }
  // One end is kept per task, the newest, and 64 in all; the oldest makes room.
  if (g_ended.size() >= 64) g_ended.pop_front();
  g_ended.emplace_back(key, payload);
}

// Body of the retry thread. It leaves silently whenever its entry is gone, because the call that
// replaced the action reports that end itself.
void retry_queued_action(HostFileService& host_files, const std::string& key, uint64_t gen, Place place,
                         TaskAction action, uint64_t first) {
  const auto start = queue_now();
  const auto budget = hooks().budget.value_or(900s);
  uint64_t d = first;
  unsigned i = 0;
  for (;;) {
    auto w = retry_backoff(d, i);
    // The coming wait counts before it is slept: 890 s gone and a wait of 20 s pass a budget of
    // 900 s, so the action is given up now instead of after a useless sleep.
    if ((queue_now() - start) + w > budget) {
      if (take_queued_if_current(key, gen)) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(queue_now() - start).count();
        report_queued_action_end(place, action,
                                 Json{{"ok", false},
                                      {"code", "rate_limited"},
                                      {"given_up", true},
                                      {"error", "Your team's Ondrel still rate-limited this computer after " +
                                                    std::to_string(secs) + " s; the action was not sent."}});
      }
      return;
    }
    if (!reschedule_queued(key, gen, w)) return;
    sleep_on(hooks().sleep, w);
    std::unique_lock task_lock(lock_for(key));
    // The entry may have been replaced during the sleep, so it is checked again under the task
    // lock. That lock stays held through the run, which keeps a newer call on this task from
    // running its action at the same time.
    if (!queued_is_current(key, gen)) return;
    Json answer = run_action(host_files, place, action);
    auto d2 = rate_limit_delay(answer);
    if (!d2) {
      bool mine = take_queued_if_current(key, gen);
      // Released before the report, so the app's event handling does not run under the task lock.
      task_lock.unlock();
      if (mine) report_queued_action_end(place, action, answer);
      return;
    }
    task_lock.unlock();
    d = *d2;
    ++i;
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Wants lower-case text and a separator before the number: "http 429" and "status: 429" match,
// while "http429", "http 4290" and "error 429" do not.
bool has_http_429(std::string_view t) {
  for (size_t at = t.find("429"); at != std::string_view::npos; at = t.find("429", at + 1)) {
    if (at == 0) continue;
    size_t after = at + 3;
    if (after < t.size() && (is_digit(t[after]) || is_alpha(t[after]))) continue;
    size_t run = at;
    while (run > 0 && (t[run - 1] == ' ' || t[run - 1] == '(' || t[run - 1] == ':' || t[run - 1] == '=')) --run;
    if (run == at) continue;
    auto before = t.substr(0, run);
    if (before.ends_with("http") || before.ends_with("status") || before.ends_with("http/2") ||
        before.ends_with("http/1.1"))
      return true;
  }
  return false;
}

}  // namespace

void set_tasks_context(AppHandle& app) {
  AppHandle* none = nullptr;
  // The first app set stays; later calls change nothing until the reset for tests.
  g_context.compare_exchange_strong(none, &app);
}

// Reads the digits after the phrase, past spaces and "~": "retry in ~15 s" gives 15. An occurrence
// without digits, or with a number too large, is passed over for the next one.
std::optional<uint64_t> retry_in_seconds(std::string_view t) {
  for (size_t at = t.find("retry in"); at != std::string_view::npos; at = t.find("retry in", at + 1)) {
    size_t i = at + 8;
    while (i < t.size() && (t[i] == ' ' || t[i] == '~')) ++i;
    size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    if (j == i) continue;
    uint64_t n = 0;
    bool overflow = false;
    for (size_t k = i; k < j; ++k) {
      uint64_t digit = static_cast<uint64_t>(t[k] - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. For
      // 18446744073709551616 the last digit 6 allows at most 1844674407370955160 so far, but n is
      // already 1844674407370955161.
      if (n > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + digit;
    }
    if (!overflow) return n;
  }
  return std::nullopt;
}

bool is_rate_limit_text(std::string_view t) {
  return contains(t, "rate limit") || contains(t, "rate-limit") || contains(t, "too many requests") ||
         retry_in_seconds(t).has_value() || has_http_429(t);
}

// The code decides first: "rate_limited" is a limit, and "failed" or no code at all leaves it to
// the texts. Any other code is no limit, even when the message mentions one.
std::optional<uint64_t> rate_limit_delay(const Json& answer) {
  if (answer.value("ok", Json()) == Json(true)) return std::nullopt;
  std::string joined;
  for (const char* k : {"error", "said"})
    if (answer.contains(k) && answer[k].is_string()) {
      if (!joined.empty()) joined += " ";
      joined += answer[k].get<std::string>();
    }
  std::string lower = text::unicode_lower(joined);
  bool limited = false;
  if (answer.contains("code") && answer["code"].is_string()) {
    const auto& code = answer["code"].get_ref<const std::string&>();
    if (code == "rate_limited") limited = true;
    else if (code == "failed") limited = is_rate_limit_text(lower);
  } else {
    limited = is_rate_limit_text(lower);
  }
  if (!limited) return std::nullopt;
  uint64_t wait = retry_in_seconds(lower).value_or(10);
  // No stated wait means 10 s; "retry in 0" becomes 1 and "retry in 5000" becomes 900.
  return std::clamp<uint64_t>(wait, 1, 900);
}

// The wait is the larger of the server's figure and a floor of 0, 20, 40 s and so on, doubling up
// to 640 s from the sixth retry on. It is then spread by a factor from 0.8 to 1.2: d = 10 with i =
// 3 gives 80 s, so 64 to 96 s.
std::chrono::nanoseconds retry_backoff(uint64_t d, unsigned i) {
  auto h = hooks();
  const auto second = h.second.value_or(1s);
  const auto unit = h.floor_unit.value_or(10s);
  std::chrono::nanoseconds floor = i == 0 ? std::chrono::nanoseconds(0)
                                          : std::chrono::nanoseconds(unit * (int64_t{1} << std::min(i, 6u)));
  std::chrono::nanoseconds base = std::max<std::chrono::nanoseconds>(
      second * static_cast<int64_t>(std::min<uint64_t>(d, 1u << 20)), floor);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double factor = 0.8;
  // A clock set before 1970 would give a negative remainder, so the factor stays at 0.8.
  if (since.count() >= 0) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    factor = 0.8 + static_cast<double>(nanos % 401) / 1000.0;
  }
  auto w = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * factor));
  return std::max(w, std::chrono::nanoseconds(second));
}

Json task_action_queue(HostFileService& host_files, const std::string& folder, const std::optional<std::string>& host,
                       uint64_t number, const TaskAction& action) {
  Place place{folder, host, number};
  const std::string key = action_key(place);
  std::optional<TaskAction> replaced;
  Json answer;
  {
    // Held from the lookup until the action has run and is queued, so a second call on the same
    // task waits and then finds the entry instead of sending the action again.
    std::unique_lock task_lock(lock_for(key));
    {
      std::lock_guard lk(g_table_mu);
      auto it = g_queued.find(key);
      if (it != g_queued.end()) {
        if (same_action(it->second.action, action)) {
          auto left = it->second.next - queue_now();
          // Whole seconds, rounded down: 9.7 s left are told as 9, and a retry already due as 0.
          uint64_t secs = left > 0ns ? static_cast<uint64_t>(left / unit_second()) : 0;
          answer = queued_answer(secs,
                                 "This action is already queued while your team's Ondrel rate-limits this computer.");
        } else {
          replaced = it->second.action;
          // Removed before the new action runs; the old thread then finds no entry of its
          // generation and ends.
          g_queued.erase(it);
        }
      }
    }
    // Still null unless the same action was found queued, which must not be run again here.
    if (answer.is_null()) {
      answer = run_action(host_files, place, action);
      if (auto d = rate_limit_delay(answer)) {
        uint64_t gen = 0;
        {
          std::lock_guard lk(g_table_mu);
          gen = ++g_generation;
          // The entry must be in the table before the thread starts, as the thread ends at once
          // when it finds none of its generation.
          g_queued[key] = QueuedAction{action, queue_now() + unit_second() * static_cast<int64_t>(*d), gen};
        }
        uint64_t first = *d;
        // host_files is captured by reference and must outlive the thread; the rest is copied.
        auto started = start_named_thread("task-retry", [&host_files, key, gen, place, action, first] {
          retry_queued_action(host_files, key, gen, place, action, first);
        });
        if (started) {
          answer = queued_answer(first,
                                 "Your team's Ondrel is rate-limiting this computer; the action is queued and "
                                 "retries automatically in about " +
                                     std::to_string(first) + " s.");
        } else {
          // No thread serves the entry, so it must not stay queued; the
          // rate-limited answer goes back as it came.
          take_queued_if_current(key, gen);
        }
      }
    }
  }
  // Runs after the task lock is released. With no app set, the end reported here is kept and
  // picked up again just below, so it comes back as "earlier" in this same answer.
  if (replaced) {
    answer["cancelled"] = Json{{"verb", replaced->verb}, {"accept", accept_json(replaced->accept)}};
    report_queued_action_end(place, *replaced,
                             Json{{"ok", false},
                                  {"code", "cancelled"},
                                  {"error", "A newer action on this task replaced it before it was sent."}});
  }
  {
    std::lock_guard lk(g_ended_mu);
    for (auto it = g_ended.begin(); it != g_ended.end(); ++it)
      if (it->first == key) {
        answer["earlier"] = it->second;
        g_ended.erase(it);
        break;
      }
  }
  return answer;
}

void set_queue_test_hooks(QueueTestHooks h) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(h);
}

// Retry threads are not joined: a sleeping one finds its entry gone when it wakes and ends.
// g_generation is not set back, so such a thread cannot take an entry queued after the reset for
// its own.
void reset_task_queue_for_tests() {
  {
    std::lock_guard lk(g_table_mu);
    g_queued.clear();
  }
  {
    std::lock_guard lk(g_ended_mu);
    g_ended.clear();
  }
  g_context.store(nullptr);
  set_queue_test_hooks({});
}

size_t queued_action_count() {
  std::lock_guard lk(g_table_mu);
  return g_queued.size();
}

size_t kept_action_ends() {
  std::lock_guard lk(g_ended_mu);
  return g_ended.size();
}

}  // namespace ondrel
