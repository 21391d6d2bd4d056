/*
 * Decides whether cargo may compile through sccache and builds the environment for it.
 * shared_compiler_cache_env first gives way to a wrapper the person has chosen, then uses the
 * person's own sccache set-up or prepares a cache per repository and makes sure a server answers
 * on its socket. sccache_probe_script makes similar decisions in shell, so rules such as the
 * lowest version and the cache size stand in both. The state that lasts between calls is on disk:
 * the cache folder and the socket. A failed step yields an empty environment, and cargo then gets
 * no wrapper from here.
 */
#include "features/rights/compiler_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/prepare.hpp"

namespace ondrel::rights {

namespace {

// The socket's path limit: below the 108 bytes of the address field, so a
// path that fits here fits on every system the agents run on.
constexpr size_t kSocketPathLimit = 100;

namespace fs = std::filesystem;

// A variable of the application's environment, else of the login shell's.
struct EnvLookup {
  // Fetched once per EnvLookup, so all questions put to one object see the same login environment.
  // It may be absent.
  LoginEnv login = login_shell_env();
  std::optional<std::string> operator()(const char* name) const {
    // A variable set to an empty text in the application still wins over the login shell's value.
    if (const char* v = std::getenv(name)) return std::string(v);
    if (login)
      if (auto it = login->find(name); it != login->end()) return it->second;
    return std::nullopt;
  }
  // Unset and empty count alike here, as with the shell's ${X:-}. Calling the object directly
  // tells them apart, as ${X+x} does.
  bool set_not_empty(const char* name) const { return !(*this)(name).value_or("").empty(); }
};

// The socket lies beside the cache folder, not in it: <base>/sccache/<key> and <base>/sccache/<16
// hex>.sock.
struct ProjectCache {
  std::string folder, socket;
};

// One sccache run, limited to 10 s; none on a time-out. Standard output
// is kept for --version only.
std::optional<std::pair<bool, std::string>> run_sccache(const std::string& program, const std::string& arg,
                                                        const EnvPairs& extra) {
  auto cmd = process::Command::argv(program, {arg});
  for (const auto& [k, v] : extra) cmd.env(k, v);
  process::RunOptions opts;
  // A server that --start-server leaves running gets the null device, not a
  // pipe of ours that ends with this run.
  opts.capture_stdout = arg == "--version";
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(10);
  auto r = process::run(cmd, opts);
  // A run that could not be made also gives none, while a non-zero exit gives a pair with false.
  // Callers therefore test both.
  if (!r || r->timed_out) return std::nullopt;
  return std::make_pair(r->success(), opts.capture_stdout ? process::utf8_lossy(r->out) : std::string());
}

}  // namespace

// Accepts 0.9 and later. The parts are compared as numbers, so "sccache 0.10.0" passes with minor
// 10, though as text "10" sorts before "9".
bool accepted_sccache_version(std::string_view out) {
  auto line = text::trim(out.substr(0, out.find('\n')));
  if (!line.starts_with("sccache ")) return false;
  line.remove_prefix(8);
  // The leading digits' value, held at 1000 so that no length overflows.
  auto number = [&line]() -> std::optional<unsigned> {
    size_t n = 0;
    unsigned v = 0;
    for (; n < line.size() && line[n] >= '0' && line[n] <= '9'; ++n) v = std::min(v * 10 + (line[n] - '0'), 1000u);
    if (n == 0) return std::nullopt;
    line.remove_prefix(n);
    return v;
  };
  auto major = number();
  if (!major) return false;
  // From 1 on the minor number does not matter and need not be there.
  if (*major >= 1) return true;
  if (!line.starts_with('.')) return false;
  line.remove_prefix(1);
  auto minor = number();
  return minor && *minor >= 9;
}

namespace {

// lstat does not follow links, so a symbolic link to a socket does not count as one.
bool is_socket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Earlier versions ran the cache's server on "server.sock" inside the cache
// folder. One still answering there is asked to leave, so that the folder
// has one server only: two servers on one cache folder race when it fills.
void stop_server_in_cache_folder(const std::string& program, const std::string& folder) {
  const std::string old = folder + "/server.sock";
  struct stat st{};
  // Usually nothing is there, and the check then costs one lstat and no sccache run. Another
  // user's socket is left alone.
  if (::lstat(old.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return;
  (void)run_sccache(program, "--stop-server", sccache_env_vars(folder, old));
  // Done whether or not the stop succeeded, so this place is not tried again at the next launch.
  remove_own_stale_socket(old);
}

// Without a cache only the version is checked and no server is touched. With one, up to five runs
// of 10 s each can follow one another, so a caller may be blocked for about 50 s.
bool sccache_ready(const std::string& program, const std::optional<ProjectCache>& cache) {
  // Tested before anything runs. "/sccache/", 16 digits and ".sock" take 30 bytes, so the base
  // folder may have at most 70.
  if (cache && cache->socket.size() > kSocketPathLimit) return false;
  auto version = run_sccache(program, "--version", {});
  if (!version || !version->first || !accepted_sccache_version(version->second)) return false;
  if (!cache) return true;
  // The same variables go to the look and the start, so that both address one server.
  const EnvPairs env = sccache_env_vars(cache->folder, cache->socket);
  stop_server_in_cache_folder(program, cache->folder);
  if (is_socket(cache->socket)) {
    for (int look = 0; look < 2; ++look) {
      // The second look gives a server that is busy or just starting half a second more before it
      // is taken for dead.
      if (look) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (auto stats = run_sccache(program, "--show-stats", env); stats && stats->first) return true;
    }
    // Binding to a path that already exists fails, so a dead server's socket must go before a new
    // server starts.
    remove_own_stale_socket(cache->socket);
  }
  auto started = run_sccache(program, "--start-server", env);
  // The exit code alone does not show that the server listens on this path, so the socket itself
  // is looked for.
  return started && started->first && is_socket(cache->socket);
}

// Compares text only, so callers resolve links first. Equal paths count as inside, and the added
// "/" keeps "/a/bc" out of "/a/b". A parent of "/" is empty after the loop and holds every
// absolute path.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.lexically_normal().string(), p = parent.lexically_normal().string();
  while (!p.empty() && p.back() == '/') p.pop_back();
  return c == p || c.starts_with(p + "/") || (p.empty() && c.starts_with('/'));
}

std::optional<ProjectCache> project_compiler_cache(const std::string& folder, const fs::path& base) {
  // A folder without a common git folder ends here without a log line; the refusals below each
  // write one.
  auto common = git_common_dir(folder);
  if (!common) return std::nullopt;
  auto fail = [&folder](const std::string& why) -> std::optional<ProjectCache> {
    log_line("", "sccache cache for %s: %s", folder.c_str(), why.c_str());
    return std::nullopt;
  };
  // The key comes from the common folder, so all worktrees of a repository share one cache.
  auto key = project_key(*common);
  if (!key) return fail("no git repository for an sccache cache");
  const auto dash = key->rfind('-');
  if (dash == std::string::npos) return fail("no build key");
  std::error_code ec;
  // canonical needs a path that exists, so the base is made first.
  fs::create_directories(base, ec);
  if (ec) return fail(ec.message());
  fs::path cb = fs::canonical(base, ec);
  if (ec) return fail(ec.message());
  const fs::path cache = cb / "sccache" / *key;
  std::string session = folder;
  while (session.size() > 1 && (session.back() == '/' || session.back() == '\\')) session.pop_back();
  fs::path own = fs::canonical(session, ec);
  // A session folder that cannot be resolved is still compared, by its absolute path.
  if (ec) own = fs::absolute(session, ec);
  // Both directions are refused. With the worktree "/w" and the base "/w/data", the cache would be
  // "/w/data/sccache/<key>", inside the worktree. The second test covers the caches of all
  // projects, not just this one.
  if (inside(cache, own) || inside(own, cb / "sccache"))
    return fail("the project's sccache cache would overlap the worktree");
  // Each folder is made relative to its parent's open descriptor, so renaming a path in between
  // cannot lead the next step elsewhere.
  auto base_fd = open_folder(cb);
  if (!base_fd) return fail(base_fd.error().sentence);
  auto sccache_fd = make_private_dir(base_fd->get(), "sccache", ::geteuid());
  if (!sccache_fd) return fail(sccache_fd.error().sentence);
  if (auto made = make_private_dir(sccache_fd->get(), *key, ::geteuid()); !made) return fail(made.error().sentence);
  // The socket takes only the key's 16 digits, as a long slug would use up the path limit.
  return ProjectCache{cache.string(), (cb / "sccache" / (key->substr(dash + 1) + ".sock")).string()};
}

}  // namespace

// Exits 0 when sccache can be used. $1 is the parent folder, $2 the cache folder's name and $3 the
// project folder, whose .cargo configurations are searched up to the root and then in cargo's
// home. Any wrapper found there or in the environment ends it with 1, as does a missing `timeout`.
// With the person's own set-up, SCCACHE_SERVER_UDS must be set and only the version is checked.
std::string sccache_probe_script() {
  // The searches skip lines that begin with "#" and also match dotted keys and inline tables, in
  // whatever section they stand. `cd -P` followed by comparing `pwd -P` makes sure that $2 is a
  // real folder directly below $1, and `-O` that the user owns it. Here the socket lies inside the
  // cache folder, so its path includes $2 in the 100 allowed.
  return R"SH(command -v sccache >/dev/null 2>&1 || exit 1; [ -z "${RUSTC_WRAPPER+x}${CARGO_BUILD_RUSTC_WRAPPER+x}${RUSTC_WORKSPACE_WRAPPER+x}${CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER+x}" ] || exit 1; p="(^[[:space:]]*([^#=]*\.[[:space:]]*)?|[{,][[:space:]]*)[\"']?rustc-wrapper[\"']?[[:space:]]*="; d=$3; while :; do for f in "$d/.cargo/config.toml" "$d/.cargo/config"; do [ -f "$f" ] && grep -Ev '^[[:space:]]*#' "$f" | grep -Eq "$p" && exit 1; done; n=$(dirname -- "$d"); [ "$n" = "$d" ] && break; d=$n; done; h=${CARGO_HOME:-$HOME/.cargo}; for f in "$h/config.toml" "$h/config"; do [ -f "$f" ] && grep -Ev '^[[:space:]]*#' "$f" | grep -Eq "$p" && exit 1; done; p="(^[[:space:]]*([^#=]*\.[[:space:]]*)?|[{,][[:space:]]*)[\"']?rustc-workspace-wrapper[\"']?[[:space:]]*="; d=$3; while :; do for f in "$d/.cargo/config.toml" "$d/.cargo/config"; do [ -f "$f" ] && grep -Ev '^[[:space:]]*#' "$f" | grep -Eq "$p" && exit 1; done; n=$(dirname -- "$d"); [ "$n" = "$d" ] && break; d=$n; done; h=${CARGO_HOME:-$HOME/.cargo}; for f in "$h/config.toml" "$h/config"; do [ -f "$f" ] && grep -Ev '^[[:space:]]*#' "$f" | grep -Eq "$p" && exit 1; done; command -v timeout >/dev/null 2>&1 || exit 1; if [ -z "${SCCACHE_DIR:-}${SCCACHE_SERVER_PORT:-}${SCCACHE_SERVER_UDS:-}${SCCACHE_CONF:-}" ] && [ ! -f "${XDG_CONFIG_HOME:-$HOME/.config}/sccache/config" ] && [ ! -f "$HOME/.config/sccache/config" ] && [ ! -f "$HOME/Library/Application Support/Mozilla.sccache/config" ]; then o=; else [ -n "${SCCACHE_SERVER_UDS:-}" ] || exit 1; o=1; fi; v=$(timeout 10 sccache --version 2>/dev/null) || exit 1; v=${v#sccache }; a=${v%%.*}; v=${v#*.}; b=${v%%.*}; case $a in ''|*[!0-9]*) exit 1 ;; esac; case $b in ''|*[!0-9]*) exit 1 ;; esac; [ "$a" -gt 0 ] || { [ "$a" -eq 0 ] && [ "$b" -ge 9 ]; } || exit 1; [ -n "$o" ] && exit 0; c="$1/$2"; s="$c/server.sock"; [ ${#s} -le 100 ] || exit 1; umask 077; cd -P -- "$1" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; [ -L "$2" ] && exit 1; mkdir -m 700 -- "$2" 2>/dev/null; cd -P -- "$2" 2>/dev/null || exit 1; [ "$(pwd -P)" = "$r/$2" ] && [ -O . ] && chmod 700 . || exit 1; [ -L server.sock ] && exit 1; export SCCACHE_DIR="$c" SCCACHE_CACHE_SIZE=5G SCCACHE_SERVER_UDS="$s" SCCACHE_IGNORE_SERVER_IO_ERROR=1; if [ -S server.sock ]; then timeout 10 sccache --show-stats >/dev/null 2>&1 && exit 0; sleep 1 2>/dev/null; timeout 10 sccache --show-stats >/dev/null 2>&1 && exit 0; [ ! -L server.sock ] && [ -O server.sock ] && rm -f -- server.sock; fi; timeout 10 sccache --start-server >/dev/null 2>&1 && [ ! -L server.sock ] && [ -S server.sock ] && exit 0; exit 1)SH";
}

// Succeeds when the person has no sccache set-up of their own. It is one chain of tests without a
// closing ";", to stand as a condition. The probe script contains the same tests, and the two must
// agree.
std::string sccache_setup_test() {
  return R"SH([ -z "${SCCACHE_DIR:-}${SCCACHE_SERVER_PORT:-}${SCCACHE_SERVER_UDS:-}${SCCACHE_CONF:-}" ] && [ ! -f "${XDG_CONFIG_HOME:-$HOME/.config}/sccache/config" ] && [ ! -f "$HOME/.config/sccache/config" ] && [ ! -f "$HOME/Library/Application Support/Mozilla.sccache/config" ])SH";
}

EnvPairs sccache_env_vars(std::string_view cache_folder, std::string_view socket) {
  // The 5G limit holds per cache folder, thus per repository. With the last variable sccache
  // compiles locally when its server cannot be reached. The probe script exports the same four.
  return {{"SCCACHE_DIR", std::string(cache_folder)},
          {"SCCACHE_CACHE_SIZE", "5G"},
          {"SCCACHE_SERVER_UDS", std::string(socket)},
          {"SCCACHE_IGNORE_SERVER_IO_ERROR", "1"}};
}

std::string env_assignments(const EnvPairs& pairs) {
  std::string out;
  // Each pair brings its own leading space, so the result can follow a word directly and is empty
  // for no pairs. Only values are quoted; names must be plain.
  for (const auto& [name, value] : pairs) out += " " + name + "=" + process::shell_quote(value);
  return out;
}

// "/h/sccache-tool-0123456789abcdef" gives the parent "/h" and the name after it. A folder
// directly below "/" has an empty parent and is refused, as is a trailing "/", which leaves the
// name empty.
std::optional<SccacheFolder> split_sccache_folder(std::string_view folder) {
  if (!folder.starts_with('/')) return std::nullopt;
  const auto slash = folder.rfind('/');
  std::string parent(folder.substr(0, slash));
  std::string name(folder.substr(slash + 1));
  if (parent.empty() || !name.starts_with("sccache-") || !is_valid_folder_key(std::string_view(name).substr(8)))
    return std::nullopt;
  std::string socket = std::string(folder) + "/server.sock";
  if (socket.size() > kSocketPathLimit) return std::nullopt;
  return SccacheFolder{parent, name, socket};
}

// Answers the end of a sentence that the caller begins with the variable's name. A relative path,
// or a folder that cannot be read, gives none.
std::optional<std::string> socket_folder_problem(std::string_view socket) {
  // An abstract address begins with a NUL byte, here also accepted written out as the four
  // characters \x00. It has no file, so no permissions guard it.
  if ((!socket.empty() && socket.front() == '\0') || socket.starts_with("\\x00"))
    return "is an abstract socket, which every user can connect to";
  if (!socket.starts_with('/')) return std::nullopt;
  std::string parent(socket.substr(0, socket.rfind('/')));
  if (parent.empty()) parent = "/";
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid()) return "sits in a folder that belongs to another user";
  // Writing is told before entering: 0770 gives this answer, 0755 the next one, and 0700 passes
  // both.
  if (st.st_mode & 022) return "sits in a folder other users can write to";
  if (st.st_mode & 011) return "sits in a folder other users can enter";
  return std::nullopt;
}

void remove_own_stale_socket(const std::string& path) {
  struct stat st{};
  // With lstat a link is judged itself, so neither it nor its target is removed. Ordinary files
  // and other users' sockets stay too.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

EnvPairs shared_compiler_cache_env(bool share, const fs::path& data_dir, const std::string& folder) {
  if (!share) return {};
  EnvLookup env;
  auto program = find_program_on_path("sccache");
  if (!program) return {};
  // Being set is enough, even to nothing, because an empty RUSTC_WRAPPER tells cargo to use no
  // wrapper.
  for (const char* v :
       {"RUSTC_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER", "CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER"})
    if (env(v)) return {};
  const auto home = cargo_home([&env](const char* n) { return env(n); });
  // Either wrapper or a build folder set in cargo's configuration ends it, before any sccache run.
  for (const char* key : {"rustc-wrapper", "rustc-workspace-wrapper", "target-dir"})
    if (cargo_config_sets(folder, home, key)) return {};

  const std::string user_home = env("HOME").value_or("");
  bool own = env.set_not_empty("SCCACHE_DIR") || env.set_not_empty("SCCACHE_SERVER_PORT") ||
             env.set_not_empty("SCCACHE_SERVER_UDS") || env.set_not_empty("SCCACHE_CONF");
  std::vector<std::string> configs{user_home + "/.config/sccache/config",
                                   user_home + "/Library/Application Support/Mozilla.sccache/config"};
  if (env.set_not_empty("XDG_CONFIG_HOME")) configs.push_back(*env("XDG_CONFIG_HOME") + "/sccache/config");
  if (env.set_not_empty("APPDATA"))
    configs.push_back((fs::path(*env("APPDATA")) / "Mozilla\\sccache\\config\\config").string());
  // A configuration is a file: anything else at its place is no set-up.
  for (const auto& c : configs) {
    // With an error code the test does not throw, and a place that cannot be read counts as no
    // configuration.
    std::error_code ec;
    own = own || fs::is_regular_file(c, ec);
  }
  if (own) {
    // The person's own server is used as it is, never started in their place.
    // A socket others can reach is told whatever sccache turns out to be.
    const std::string uds = env("SCCACHE_SERVER_UDS").value_or("");
    // An own set-up without a named socket gets no wrapper, as in the probe script.
    if (uds.empty()) return {};
    if (auto why = socket_folder_problem(uds))
      log_line("sccache", "your SCCACHE_SERVER_UDS %s; use a folder only you can enter", why->c_str());
    // No cache is passed, so this asks for the version only and neither looks for nor starts a
    // server.
    if (!sccache_ready(*program, std::nullopt)) return {};
    return {{"RUSTC_WRAPPER", *program}};
  }
  auto cache = project_compiler_cache(folder, data_dir);
  if (!cache || !sccache_ready(*program, cache)) return {};
  // The wrapper is the very program that was just checked, not the bare name, which cargo might
  // find elsewhere.
  EnvPairs out{{"RUSTC_WRAPPER", *program}};
  for (auto& kv : sccache_env_vars(cache->folder, cache->socket)) out.push_back(std::move(kv));
  return out;
}

SccacheStatus sccache_status() {
  // Looks on the path only and runs nothing, so a version that shared_compiler_cache_env would
  // refuse still reads as installed.
  if (find_program_on_path("sccache")) return {true, ""};
  return {false, std::string(kSccacheHint)};
}

}  // namespace ondrel::rights
