/*
 * Sets up a build folder for a worktree and removes it once the worktree is gone or the folder has
 * long been idle. The folder's name derives from a key computed from the common folder and the
 * worktree path, so it can be found again after the worktree is deleted. Local folders lie under
 * "builds" in the data folder; on a host, shell scripts do the same work. Removal first renames
 * the folder to a ".prune-" name and then deletes it, and a later local sweep clears what an
 * interrupted removal left.
 */
#include "features/rights/build_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/compiler_cache.hpp"
#include "features/rights/prepare.hpp"
#include "features/session_lifecycle/seams.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrunePrefix = ".prune-";

// $1 is the base folder, $2 the build folder's name and $3 the worktree, which must be gone. A
// build folder that doesn't exist is success (exit 0); a link, a different owner or an earlier
// ".prune-" leftover ends the script with 1. The checks run again after the mv, so rm is reached
// only when the renamed folder proved to lie directly under the base.
std::string prune_script() {
  return R"SH([ -e "$3" ] && exit 1; cd -P -- "$1" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; a=".prune-$2"; [ -e "$a" ] || [ -L "$a" ] && exit 1; [ -L "$2" ] && exit 1; [ -d "$2" ] || exit 0; (cd -P -- "$2" 2>/dev/null && [ "$(pwd -P)" = "$r/$2" ] && [ -O . ]) || exit 1; mv -- "$2" "$a" || exit 1; [ -L "$a" ] && exit 1; (cd -P -- "$a" 2>/dev/null && [ "$(pwd -P)" = "$r/$a" ] && [ -O . ]) || exit 1; cd -P -- "$r" && [ "$(pwd -P)" = "$r" ] && rm -rf -- "./$a")SH";
}

// A path's components as written: its root, then its names, with empty
// parts (a trailing or doubled "/") and "." left out.
std::vector<std::string> path_parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// A plain folder, looked up without following a link.
bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

std::string build_folder_script() {
  // The failure of mkdir is ignored because the folder may exist already; the cd and the pwd
  // comparison after it show that it is a real folder in the expected place. The closing find
  // makes the script fail if a symbolic link lies in the first two levels of cargo-target.
  return R"SH([ -z "${CARGO_TARGET_DIR:-}${CARGO_BUILD_TARGET_DIR:-}" ] || exit 1; )SH" +
         cargo_config_sets_shell("target-dir") +
         R"SH(umask 077; cd -P -- "$1" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; for n in "$2" cargo-target; do [ -L "$n" ] && exit 1; mkdir -m 700 -- "$n" 2>/dev/null; cd -P -- "$n" 2>/dev/null || exit 1; r="$r/$n"; [ "$(pwd -P)" = "$r" ] && [ -O . ] && chmod 700 . || exit 1; done; l=$(find . -mindepth 1 -maxdepth 2 -type l -print 2>/dev/null) || exit 1; [ -z "$l" ])SH";
}

// Builds a shell prefix to put before a command. The steps hang together with &&, so the exports
// take effect only after the folder script succeeded, and the closing "; " lets the command run
// either way. The exports stand outside the /bin/sh -c calls because a child shell can't change
// its caller's environment.
std::optional<std::string> shared_build_setup(std::string_view build_folder, std::string_view project,
                                              const std::optional<std::string>& cache_folder, bool share) {
  using process::shell_quote;
  if (!build_folder.starts_with('/') || project.empty() || !project.starts_with('/')) return std::nullopt;
  const auto slash = build_folder.rfind('/');
  const std::string_view parent = build_folder.substr(0, slash);
  const std::string_view name = build_folder.substr(slash + 1);
  if (parent.empty() || !name.starts_with("build-") || !is_valid_folder_key(name.substr(6))) return std::nullopt;

  std::string trimmed(build_folder);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string s = "/bin/sh -c " + shell_quote(build_folder_script()) + " sh " + shell_quote(parent) + " " +
                  shell_quote(name) + " " + shell_quote(project) +
                  " && export ONDREL_WS_BUILD=" + shell_quote(build_folder) +
                  " CARGO_BUILD_TARGET_DIR=" + shell_quote(trimmed + "/cargo-target");
  if (share && cache_folder) {
    if (auto cache = split_sccache_folder(*cache_folder)) {
      s += " && /bin/sh -c " + shell_quote(sccache_probe_script()) + " sh " + shell_quote(cache->parent) + " " +
           shell_quote(cache->name) + " " + shell_quote(project) + " && export RUSTC_WRAPPER=sccache && /bin/sh -c " +
           shell_quote(sccache_setup_test()) + " sh && export" +
           env_assignments(sccache_env_vars(*cache_folder, cache->socket));
    }
  }
  return s + "; ";
}

std::optional<std::string> prune_local_build_folder(const fs::path& data_dir, std::string_view worktree,
                                                    std::string_view common_dir) {
  std::error_code ec;
  // Only a confirmed absence counts: when the lookup fails for another reason, such as a denied
  // permission, the type is none instead of not_found, and the build folder stays.
  if (fs::symlink_status(fs::path(worktree), ec).type() != fs::file_type::not_found) return std::nullopt;
  auto key = worktree_folder_key(common_dir, worktree);
  if (!key) return std::nullopt;
  const fs::path builds = data_dir / "builds";
  if (!is_plain_folder(builds) || !is_plain_folder(builds / *key)) return std::nullopt;
  if (!prune_build_folder(builds, *key)) return std::nullopt;
  return key;
}

// quoted_base goes into the command as it is and must already be quoted for the shell; the other
// two arguments are quoted here. Their order is the $1, $2 and $3 of prune_script.
std::optional<std::string> build_prune_command(std::string_view quoted_base, std::string_view worktree,
                                               std::string_view common_dir) {
  auto key = worktree_folder_key(common_dir, worktree);
  if (!key || !is_valid_folder_key(*key)) return std::nullopt;
  return "/bin/sh -c " + process::shell_quote(prune_script()) + " sh " + std::string(quoted_base) + " " +
         process::shell_quote("build-" + *key) + " " + process::shell_quote(worktree);
}

// True means that the answer held a build block, not that a folder was removed.
bool run_build_folder_prune(const fs::path& data_dir, const std::optional<std::string>& host, std::string_view answer) {
  auto block = lifecycle::build_block(answer);
  if (!block) return false;
  if (!host) {
    if (auto name = prune_local_build_folder(data_dir, block->top, block->common))
      log_line("", "removed the build folder %s of the removed worktree", name->c_str());
    return true;
  }
  auto cmd = build_prune_command(shell_quote_remote_path("~/.local/share/reror-oradod"), block->top, block->common);
  if (cmd) (void)run_host_bash(*host, *cmd + "\n", std::chrono::seconds(600));
  return true;
}

void spawn_build_folder_prune(const fs::path& data_dir, const std::optional<std::string>& host,
                              std::string_view answer) {
  // Checked here so that no thread starts without need. The thread gets its own copy of the text,
  // because the view may not outlive this call.
  if (!lifecycle::build_block(answer)) return;
  (void)start_named_thread("build-prune", [data_dir, host, text = std::string(answer)] {
    run_build_folder_prune(data_dir, host, text);
  });
}

// The rename takes the live name away in one step, so a new build doesn't meet a half-deleted
// folder. It fails, and the result is false, while a non-empty leftover of the same key still
// stands. True tells only that the rename worked; what remove_all couldn't delete waits for
// prune_build_folders.
bool prune_build_folder(const fs::path& builds, std::string_view key) {
  const fs::path live = builds / std::string(key);
  const fs::path doomed = builds / (std::string(kPrunePrefix) + std::string(key));
  std::error_code ec;
  fs::rename(live, doomed, ec);
  if (ec) return false;
  fs::remove_all(doomed, ec);
  return true;
}

std::optional<fs::file_time_type> newest_use_time(const fs::path& folder) {
  const fs::path target = folder / "cargo-target";
  // A folder's modification time moves when entries are added, removed or renamed in it, so this
  // short list stands in for a walk through all build files.
  const fs::path paths[] = {folder,
                            target,
                            target / "debug",
                            target / "debug" / "deps",
                            target / "debug" / ".fingerprint",
                            target / "release",
                            target / "release" / "deps",
                            target / "release" / ".fingerprint"};
  std::optional<fs::file_time_type> newest;
  for (const auto& p : paths) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::error_code ec;
    auto t = fs::symlink_status(p, ec).type() == fs::file_type::not_found ? fs::file_time_type{}
                                                                          : fs::last_write_time(p, ec);
    if (ec) continue;
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

std::vector<std::string> prune_build_folders(const fs::path& base, std::chrono::seconds max_age, size_t limit,
                                             const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  const fs::path builds = base / "builds";
  if (!is_plain_folder(builds)) return removed;
  std::error_code ec;
  fs::directory_iterator it(builds, ec);
  if (ec) return removed;
  const auto now = fs::file_time_type::clock::now();
  size_t examined = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The walk ends once the limit is reached, leftovers after it included.
    if (ec || examined >= limit) break;
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    const std::string name = text::utf8_lossy(it->path().filename().string());
    if (name.starts_with(kPrunePrefix)) {
      if (is_valid_folder_key(std::string_view(name).substr(kPrunePrefix.size()))) fs::remove_all(it->path(), tec);
      continue;
    }
    if (!is_valid_folder_key(name)) continue;
    // Kept and recent folders count too: the limit bounds how many are looked at, not how many are
    // removed.
    ++examined;
    if (keep.contains(name)) continue;
    auto last = newest_use_time(it->path());
    // Without a time, or with one ahead of the clock, no age can be told and the folder stays.
    if (!last || *last > now) continue;
    if (now - *last > max_age && prune_build_folder(builds, name)) removed.push_back(name);
  }
  return removed;
}

std::set<std::string> build_folders_in_use(const fs::path& data_dir,
                                           const std::function<bool(std::string_view)>& is_kept) {
  std::set<std::string> in_use;
  // An entry can match the data folder's path as given or with its links resolved, so both forms
  // of the root are compared.
  std::vector<std::vector<std::string>> roots{path_parts(data_dir / "builds")};
  std::error_code ec;
  if (auto canonical = fs::canonical(data_dir, ec); !ec) roots.push_back(path_parts(canonical / "builds"));
  fs::directory_iterator it(data_dir / "rights", ec);
  if (ec) return in_use;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = text::utf8_lossy(it->path().filename().string());
    if (!is_session_id(id) || !is_kept(id)) continue;
    auto text = read_file(it->path() / "rights.json", 4 << 20);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto bindings = doc->find("bindings");
    if (bindings == doc->end() || !bindings->is_object()) continue;
    auto own = bindings->find("own_worktree");
    if (own == bindings->end() || !own->is_array()) continue;
    for (const auto& entry : *own) {
      if (!entry.is_string()) continue;
      auto parts = path_parts(entry.get_ref<const std::string&>());
      if (parts.size() < 2) continue;
      // With the data folder "/d", the entry "/d/builds/k" splits into "k" and a rest equal to a
      // root. "/d/builds/k/debug" doesn't count, as its rest is one part longer.
      const std::string last = std::move(parts.back());
      parts.pop_back();
      const bool under_root = std::find(roots.begin(), roots.end(), parts) != roots.end();
      if (under_root && is_valid_folder_key(last)) in_use.insert(last);
    }
  }
  return in_use;
}

void prune_unused_build_folders_at_start(const fs::path& data_dir,
                                         const std::function<bool(std::string_view)>& is_kept) {
  // Gathered before the sweep, which knows of sessions only through this set. 2,592,000 seconds
  // are 30 days, and one call examines at most 256 folders.
  const auto keep = build_folders_in_use(data_dir, is_kept);
  for (const auto& name : prune_build_folders(data_dir, std::chrono::seconds(2592000), 256, keep))
    log_line("", "removed the unused build folder %s", name.c_str());
}

}  // namespace ondrel::rights
