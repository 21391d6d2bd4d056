/*
 * Changes this computer's cloud connection by running the companion tool and judging its printed
 * words along with its exit code. Both changes take one path: the connection lock, the program's
 * location, its command, a run under a time limit, then the reading of the output. Two
 * process-wide atomic flags keep such changes and sign-ins apart. The lock guard is a local of the
 * calling function, so it covers the whole run and is released on every return.
 */
#include "features/cloud/sign_out.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/companion/client/cli_tools.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_connection_busy{false};
// Separate from g_connection_busy, because a sign-in sets and clears it through plain functions
// and holds no ConnectionLock guard.
std::atomic<bool> g_signin_active{false};

// Each output keeps at most this much; the rest is read and dropped.
constexpr size_t kOutputCap = 1u << 20;
constexpr auto kSignOutLimit = std::chrono::seconds(45);
constexpr auto kMetricsLimit = std::chrono::seconds(15);

}  // namespace

std::optional<ConnectionLock> ConnectionLock::take(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A cloud sign-in under way holds the connection too.
    bool expected = false;
    // The sign-in flag is read again once the busy flag is won, because a sign-in may start
    // between the two steps; the busy flag is then given back and the loop goes on. The deadline
    // is checked after an attempt, so even a wait of zero tries once.
    if (!signin_active() && g_connection_busy.compare_exchange_strong(expected, true)) {
      // The temporary is moved into the optional, which clears its held_, so its destructor does
      // not free the lock just taken.
      if (!signin_active()) return ConnectionLock();
      g_connection_busy.store(false);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ConnectionLock::~ConnectionLock() {
  if (held_) g_connection_busy.store(false);
}

bool connection_lock_held() { return g_connection_busy.load(); }

void set_signin_active(bool active) { g_signin_active.store(active); }
bool signin_active() { return g_signin_active.load(); }
// The exchange reads and sets in one step, so of two callers arriving together just one gets true.
bool take_signin_running() { return !g_signin_active.exchange(true); }

std::string cli_work_folder() {
  // The error_code overload makes a HOME that cannot be examined count as no directory instead of
  // throwing. TMPDIR is used as it stands, without a look at the disk.
  if (auto home = text::env_text("HOME"); home && home->starts_with('/')) {
    std::error_code ec;
    if (std::filesystem::is_directory(*home, ec)) return *home;
  }
  if (auto tmp = text::env_text("TMPDIR"); tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

std::string sign_out_status(SignOutStatus s) {
  switch (s) {
    case SignOutStatus::SignedOut: return "signed_out";
    case SignOutStatus::NotConnected: return "not_connected";
    case SignOutStatus::Pending: return "pending";
    case SignOutStatus::Refused: return "refused";
    case SignOutStatus::Outdated: return "outdated";
    case SignOutStatus::NotInstalled: return "not_installed";
    case SignOutStatus::NoAnswer: return "no_answer";
    case SignOutStatus::Failed: return "failed";
  }
  return "failed";
}

process::Command cloud_cli_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<EnvPair> pairs;
  // Without a login environment the list stays empty and the command is still built.
  if (LoginEnv env = login_shell_env())
    for (const auto& [k, v] : *env) pairs.emplace_back(k, v);
  return ondrel_cli_child_env(program, args, cli_work_folder(), pairs);
}

std::expected<CloudRunOutput, Failure> run_ondrel_cloud_command(const process::Command& cmd,
                                                                std::chrono::milliseconds limit) {
  process::RunOptions opts;
  opts.output_cap = kOutputCap;
  opts.time_limit = limit;
  // Taken before the spawn, so that starting the child counts towards the limit too.
  const auto start = std::chrono::steady_clock::now();
  auto child = TRY(process::spawn_for(cmd, opts));
  CloudRunOutput out;
  auto r = process::run_started(std::move(child), opts, start);
  // The child's state could not be read: it was stopped, and it did not end
  // by itself as far as anyone can tell.
  if (!r) return out;
  out.stdout_text = std::string(text::trim(process::utf8_lossy(r->out)));
  out.stderr_text = std::string(text::trim(process::utf8_lossy(r->err)));
  out.exited = !r->timed_out && r->status.exited;
  out.code = r->status.code;
  out.cut = r->out_truncated || r->err_truncated || r->cut;
  return out;
}

// The order of the tests decides. A run that did not exit is NoAnswer whatever it printed. A
// non-zero code is explained from standard error, lowered first because the phrases are matched in
// lower case. With code 0 standard output is matched as written, "Nothing was removed" before "Not
// connected", and any other text means signed out.
SignOutStatus explain_cloud_cli_error(bool exited, int code, std::string_view out, std::string_view err) {
  if (!exited) return SignOutStatus::NoAnswer;
  if (code != 0) {
    const std::string lower = text::ascii_lower(err);
    if (lower.find("unknown command") != std::string::npos || lower.find("unknown subcommand") != std::string::npos)
      return SignOutStatus::Outdated;
    if (lower.find("did not end this instance") != std::string::npos) return SignOutStatus::Refused;
    return SignOutStatus::Failed;
  }
  if (out.find("Nothing was removed") != std::string_view::npos) return SignOutStatus::Pending;
  if (text::trim_start(out).starts_with("Not connected")) return SignOutStatus::NotConnected;
  return SignOutStatus::SignedOut;
}

bool metrics_upload_confirmed(std::string_view out, bool on) {
  const std::string value = on ? "true" : "false";
  const std::string updated = "Updated cloud.metrics_upload = " + value;
  const std::string same = "cloud.metrics_upload is already set to " + value + " \xE2\x80\x94 unchanged.";
  size_t start = 0;
  // Whole trimmed lines are compared, so other lines around the confirmation do no harm, but a
  // line with extra words does not count. For on = true, "Updated cloud.metrics_upload = false" is
  // no confirmation. Empty output gives one empty line and ends the loop.
  while (start <= out.size()) {
    size_t lf = out.find('\n', start);
    std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    line = text::trim(line);
    if (line == updated || line == same) return true;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

SignOutStatus cloud_sign_out() {
  auto lock = ConnectionLock::take();
  if (!lock) return SignOutStatus::Failed;
  auto program = locate_ondrel_program();
  if (!program) return SignOutStatus::NotInstalled;
  auto run = run_ondrel_cloud_command(cloud_cli_command(*program, {"cloud", "disconnect"}), kSignOutLimit);
  if (!run) return SignOutStatus::Failed;
  // Output cut at the cap may have lost the words that tell how it went; a
  // run that was stopped or killed did not answer, however much it wrote.
  if (run->exited && run->cut) return SignOutStatus::Failed;
  return explain_cloud_cli_error(run->exited, run->code, run->stdout_text, run->stderr_text);
}

std::expected<void, std::string> cloud_metrics_upload(bool on) {
  auto lock = ConnectionLock::take();
  if (!lock)
    return std::unexpected(std::string("Ondrel is busy with this computer's connection; try again in a moment."));
  auto program = locate_ondrel_program();
  if (!program) return std::unexpected(std::string("Ondrel is not installed on this computer."));
  auto run = run_ondrel_cloud_command(
      cloud_cli_command(*program, {"config", "set", "cloud.metrics_upload", on ? "true" : "false"}), kMetricsLimit);
  // Exit code 0 alone is not enough: the output must be whole and name the value asked for.
  if (run && run->exited && run->code == 0 && !run->cut && metrics_upload_confirmed(run->stdout_text, on)) return {};
  return std::unexpected(std::string("Ondrel did not change host metrics on this computer."));
}

}  // namespace ondrel
