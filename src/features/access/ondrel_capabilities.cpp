/*
 * Keeps the companion tool's last description of itself, with the time it was stored, under one
 * mutex. A refresh probes on the calling thread when nothing is stored; when the record is too old
 * it hands the probe to a named thread, and readers go on getting the old record until the new one
 * replaces it. The probe runs with the mutex released, so a slow child process does not hold up
 * readers.
 */
#include "features/access/ondrel_capabilities.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/login_env.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_caps_mu;
std::optional<std::pair<OndrelCapabilities, Clock::time_point>> g_caps;
std::atomic<bool> g_refreshing{false};
std::function<OndrelCapabilities()> g_probe;  // guarded by g_caps_mu; empty: the live probe
std::chrono::milliseconds g_max_age = 120s;
SteadyNow g_now;  // guarded by g_caps_mu; empty: the real clock

OndrelCapabilities run_probe() {
  std::function<OndrelCapabilities()> probe;
  {
    std::lock_guard lk(g_caps_mu);
    // Copied under the lock and called after it is released; a prober that itself used the cache
    // would otherwise deadlock on this mutex.
    probe = g_probe;
  }
  return probe ? probe() : probe_local_ondrel();
}

}  // namespace

std::optional<std::string> run_line_capture(const std::string& line, std::chrono::seconds limit) {
  process::RunOptions opts;
  opts.capture_stderr = false;
  // The answers read here are a few lines; a runaway child's flood is not
  // kept, and an answer cut short is no answer.
  opts.output_cap = 1u << 20;
  opts.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto r = process::run(login_shell_command(line), opts);
  if (!r || r->timed_out || r->out_truncated || r->cut) return std::nullopt;
  return std::move(r->out);
}

OndrelCapabilities probe_local_ondrel() {
  OndrelCapabilities caps;
  if (auto out = run_line_capture("ondrel capabilities --json", 8s)) caps = parse_ondrel_capabilities(*out);
  // The second command runs only when the first gave no version, and it fills in nothing but the
  // version. The two limits add up to 13 seconds at most.
  if (caps.version) return caps;
  if (auto out = run_line_capture("ondrel --version", 5s)) caps.version = parse_ondrel_version_lines(*out);
  return caps;
}

void store_ondrel_capabilities(const OndrelCapabilities& caps) {
  std::lock_guard lk(g_caps_mu);
  g_caps = std::pair{caps, read_clock(g_now)};
}

std::optional<OndrelCapabilities> stored_ondrel_capabilities() {
  std::lock_guard lk(g_caps_mu);
  if (!g_caps) return std::nullopt;
  return g_caps->first;
}

void refresh_ondrel_capabilities() {
  // The login environment is probed first, so the companion runs with it.
  (void)login_shell_env();
  std::optional<Clock::duration> age;
  std::chrono::milliseconds max_age;
  {
    std::lock_guard lk(g_caps_mu);
    if (g_caps) age = read_clock(g_now) - g_caps->second;
    max_age = g_max_age;
  }
  // An empty cache has no age, so it passes both tests and reaches the probe on this thread.
  if (age && *age < max_age) return;
  if (age) {
    // exchange returns the earlier value, so while one background probe runs, other callers that
    // find an old record leave here.
    if (g_refreshing.exchange(true)) return;
    if (!start_named_thread("ondrel-probe", [] {
          store_ondrel_capabilities(run_probe());
          g_refreshing = false;
        }))
      g_refreshing = false;
    return;
  }
  store_ondrel_capabilities(run_probe());
}

void set_capabilities_prober(std::function<OndrelCapabilities()> probe, std::chrono::milliseconds max_age,
                             SteadyNow now) {
  std::lock_guard lk(g_caps_mu);
  g_probe = std::move(probe);
  g_max_age = max_age;
  g_now = std::move(now);
}

void reset_capabilities_cache() {
  std::lock_guard lk(g_caps_mu);
  // Only the record goes; a prober, age limit and clock that were set stay in place.
  g_caps.reset();
}

}  // namespace ondrel
