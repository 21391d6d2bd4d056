/*
 * Runs the person's shell as an interactive login shell, reads the environment it prints after a
 * marker, and caches the result. The cache holds while the start-up files keep their modification
 * times and the lifetime has not passed; a failed probe falls back on the last known environment.
 * A second, separate probe answers for the PATH alone and is kept until a reset or an adoption
 * replaces it. Locks nest in one order: g_path_mu, then g_probe_mu, then g_last_mu.
 */
#include "base/login_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "base/off_main.hpp"
#include "base/places.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "__CLOUD_LOGIN_ENV__";
// Entries end in a NUL byte, so values that contain line feeds survive. The marker must stay equal
// to kMarker, or the parser finds nothing.
constexpr const char* kProbeLine = "printf '__CLOUD_LOGIN_ENV__'; /usr/bin/env -0";
constexpr std::string_view kPathMarker = "__CLOUD_PATH__";
// The leading line feed puts the marker at the start of a line even after
// start-up files that left theirs unfinished.
constexpr const char* kPathProbeLine = "printf '\\n__CLOUD_PATH__%s\\n' \"$PATH\"";
constexpr std::array<const char*, 7> kStartupFiles = {".zshenv",       ".zprofile", ".zshrc",  ".zlogin",
                                                      ".bash_profile", ".bashrc",   ".profile"};

// A missing file compares as {false, 0, 0}, so creating or deleting a start-up file changes the
// fingerprint just as an edit does.
struct Stamp {
  bool present = false;
  int64_t sec = 0, nsec = 0;
  bool operator==(const Stamp&) const = default;
};
using Fingerprint = std::vector<Stamp>;

// A null outcome is kept too: after a failure with nothing to fall back on, callers get null
// without a new probe until the record goes stale.
struct ProbeRecord {
  Fingerprint fingerprint;
  Clock::time_point at;
  LoginEnv outcome;
};

std::mutex g_probe_mu;  // held for the whole of login_shell_env
std::optional<ProbeRecord> g_record;
// Separate from g_probe_mu so that last_login_env can answer while a probe is still running.
std::mutex g_last_mu;
LoginEnv g_last;
// Guarded by g_probe_mu.
LoginProbeLimits g_limits;
// Taken before g_probe_mu, never while it is held.
std::mutex g_path_mu;
// The outer optional is empty until the PATH was asked for; an empty inner one records a probe
// that gave no PATH, which is not repeated.
std::optional<std::optional<std::string>> g_path;

void forget_path_of_run() {
  std::lock_guard lk(g_path_mu);
  g_path.reset();
}

Fingerprint current_fingerprint() {
  const std::string home = text::env_text("HOME").value_or("");
  const auto zdotdir = text::env_text("ZDOTDIR");
  Fingerprint fp;
  for (const char* name : kStartupFiles) {
    std::string_view n(name);
    // Only the names starting with ".z" follow ZDOTDIR, and an empty ZDOTDIR counts as unset: with
    // ZDOTDIR=/z, ".zshrc" is looked up in /z but ".bashrc" still in HOME.
    const std::string& dir = (zdotdir && !zdotdir->empty() && n.starts_with(".z")) ? *zdotdir : home;
    std::string path = join_path(dir, n);
    struct stat st{};
    Stamp s;
    if (::stat(path.c_str(), &st) == 0) s = {true, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    fp.push_back(s);
  }
  return fp;
}

// Leaves out variables that belong to one shell session, and names with characters other than
// ASCII letters, digits and "_", such as "BASH_FUNC_f%%".
bool skipped_name(std::string_view name) {
  static const std::string_view kSkip[] = {"_",      "PWD",    "PS1",     "PS2",          "SHLVL",
                                           "OLDPWD", "PROMPT", "RPROMPT", "ZDOTDIR_ORIG", "TERM_SESSION_ID"};
  if (name.empty()) return true;
  for (auto s : kSkip)
    if (name == s) return true;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return true;
  return false;
}

std::optional<std::string> probe_login_path() {
  std::chrono::milliseconds limit;
  {
    // Held only to copy the limit; the shell then runs without g_probe_mu, so this probe does not
    // hold up login_shell_env.
    std::lock_guard lk(g_probe_mu);
    limit = g_limits.time_limit;
  }
  auto r = process::run_with_timeout(process::Command::argv(user_shell(), {"-l", "-i", "-c", kPathProbeLine}), limit);
  if (!r) return std::nullopt;
  return parse_login_path_output(r->out);
}

// Reads g_limits without locking, so the caller must hold g_probe_mu.
LoginEnv probe() {
  auto cmd = process::Command::argv(user_shell(), {"-l", "-i", "-c", kProbeLine});
  cmd.in(text::env_text("HOME").value_or("/"));
  auto r = process::run(cmd, {.capture_stderr = false,
                              .output_cap = SIZE_MAX,
                              .time_limit = g_limits.time_limit,
                              .drain_after_exit = std::chrono::milliseconds(2000)});
  if (!r || r->timed_out) return nullptr;
  auto env = parse_login_env_output(r->out);
  if (!env) return nullptr;
  return std::make_shared<const std::map<std::string, std::string>>(std::move(*env));
}

}  // namespace

std::string user_shell() {
  auto s = text::env_text("SHELL");
  return s && !s->empty() ? *s : "/bin/bash";
}

// Text before the first marker, such as a start-up greeting, is dropped. "hi", the marker, then
// "PATH=/bin", NUL, "A=b=c", NUL gives PATH "/bin" and A "b=c": the first "=" splits, and the
// empty piece after the last NUL has none and is passed over. A repeated name keeps its last
// value.
std::optional<std::map<std::string, std::string>> parse_login_env_output(std::string_view bytes) {
  std::string t = process::utf8_lossy(bytes);
  auto at = t.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(at + kMarker.size());
  std::map<std::string, std::string> env;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find('\0', start);
    std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      while (name.starts_with('\n')) name.remove_prefix(1);
      if (!skipped_name(name)) env[std::string(name)] = std::string(piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (env.empty() || !env.contains("PATH")) return std::nullopt;
  return env;
}

std::optional<std::string> parse_login_path_output(std::string_view bytes) {
  const std::string t = process::utf8_lossy(bytes);
  std::string_view rest(t);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The marker counts only at the start of a line, and the first such line decides, even when
    // its PATH is empty.
    if (line.starts_with(kPathMarker)) {
      line.remove_prefix(kPathMarker.size());
      if (line.empty()) return std::nullopt;
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

LoginEnv login_shell_env() {
  assert_may_block("the login-shell probe");
  std::lock_guard lk(g_probe_mu);
  // Taken before the probe, so a start-up file edited while the shell runs no longer matches the
  // record and the next call probes again.
  Fingerprint fp = current_fingerprint();
  const auto now = Clock::now();
  if (g_record && g_record->fingerprint == fp && now - g_record->at < g_limits.lifetime) return g_record->outcome;
  LoginEnv outcome = probe();
  if (!outcome && g_record) outcome = g_record->outcome;  // a failure keeps what was known
  // The time is read anew because the probe may have taken seconds; the lifetime runs from its
  // end.
  g_record = ProbeRecord{std::move(fp), Clock::now(), outcome};
  {
    std::lock_guard last(g_last_mu);
    g_last = outcome;
  }
  return outcome;
}

std::optional<std::string> login_path_of_run() {
  assert_may_block("the login PATH probe");
  // Callers that come while the first one probes wait for its answer.
  std::lock_guard lk(g_path_mu);
  if (!g_path) g_path = probe_login_path();
  return *g_path;
}

bool adopt_own_env_as_login_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view piece(*e);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq);
    if (!skipped_name(name)) env[std::string(name)] = std::string(piece.substr(eq + 1));
  }
  // Checked before any shared state is touched, so a refusal leaves the caches as they were.
  if (!env.contains("PATH")) return false;
  std::optional<std::string> path;
  // Copied before the map is moved from. An empty PATH is adopted as well, but login_path_of_run
  // then reports none.
  if (!env.at("PATH").empty()) path = env.at("PATH");
  LoginEnv outcome = std::make_shared<const std::map<std::string, std::string>>(std::move(env));
  {
    // Released before g_probe_mu is taken below, as the two blocks need no common lock.
    std::lock_guard lk(g_path_mu);
    g_path = std::move(path);
  }
  {
    std::lock_guard lk(g_probe_mu);
    g_record = ProbeRecord{current_fingerprint(), Clock::now(), outcome};
    std::lock_guard last(g_last_mu);
    g_last = std::move(outcome);
  }
  return true;
}

process::Command login_shell_command(const std::string& line) {
  if (LoginEnv env = login_shell_env()) {
    auto cmd = process::Command::shell(line);
    // Variables the login shell lacks are not removed here; the captured ones are only set on the
    // command.
    for (const auto& [k, v] : *env) cmd.env(k, v);
    return cmd;
  }
  return process::Command::argv(user_shell(), {"-l", "-i", "-c", line});
}

LoginEnv last_login_env() {
  std::lock_guard lk(g_last_mu);
  return g_last;
}

void invalidate_login_env() {
  std::lock_guard lk(g_probe_mu);
  // A real fingerprint has seven stamps, so an empty one never matches. The record itself stays,
  // as its outcome is the fallback if the next probe fails.
  if (g_record) g_record->fingerprint.clear();
}

// Keeps the cached record; a shorter lifetime applies to it from the next call on.
void set_login_probe_limits(const LoginProbeLimits& limits) {
  std::lock_guard lk(g_probe_mu);
  g_limits = limits;
}

void reset_login_env_cache() {
  {
    std::lock_guard lk(g_probe_mu);
    g_record.reset();
    std::lock_guard last(g_last_mu);
    g_last = nullptr;
  }
  // Called after g_probe_mu is released, since g_path_mu must not be taken while that one is held.
  forget_path_of_run();
}

}  // namespace ondrel
