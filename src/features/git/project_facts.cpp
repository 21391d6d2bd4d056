/*
 * Gathers what git can tell about a project folder: its top, its remotes' forges, and whether one
 * remote answers over the network. Listing the remotes is local and done on every call, while the
 * network check goes through a cache keyed by the repository's top, so subfolders of one
 * repository share an answer. Failures along the way leave the facts at false.
 */
#include "features/git/project_facts.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/login_env.hpp"
#include "base/process.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCheckLimit = std::chrono::seconds(4);
constexpr auto kKeep = std::chrono::seconds(300);

struct Reach {
  bool reachable = false;
  Clock::time_point checked;
};

// Guards cache(). It is not held while git runs, so two threads may check the same repository at
// once, and the later result stays.
std::mutex g_mu;
std::map<std::string, Reach>& cache() {
  static std::map<std::string, Reach> c;
  return c;
}

std::optional<std::string> top_of(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  auto top = git_output(folder, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::nullopt;
  return *top;
}

bool remote_answers(const std::string& folder) {
  auto top = top_of(folder);
  if (!top) return false;
  {
    std::lock_guard lk(g_mu);
    auto it = cache().find(*top);
    // An unreachable answer is kept as long as a reachable one. The steady clock keeps the age
    // right when the system time is changed.
    if (it != cache().end() && Clock::now() - it->second.checked < kKeep) return it->second.reachable;
  }
  auto names = run_git(*top, {"remote"});
  if (!names) return false;
  std::optional<std::string> name;
  const std::string list = process::utf8_lossy(*names);
  for (auto line : split_lines(list)) {
    // "origin" wins wherever it stands, else the first name listed: "backup, origin, fork" picks
    // origin, "backup, fork" picks backup.
    if (line == "origin") name = "origin";
    else if (!name) name = std::string(line);
  }
  if (!name) return false;

  bool reachable = false;
  // A name that begins with "-" would be read as an option.
  if (!name->empty() && !name->starts_with('-')) {
    LoginEnv login = login_shell_env();
    // `env` points into what `login` holds, so `login` has to stay in scope until the command is
    // built.
    const EnvMap* env = login ? login.get() : nullptr;
    auto cmd = quiet_git_command(*top, env);
    git_no_prompt_env(cmd, *top, env);
    // A ConnectTimeout already present in the ssh command is respected; the option is added only
    // where there is none.
    if (auto ssh = git_ssh_command(*top, env); ssh && ssh->find("ConnectTimeout") == std::string::npos)
      cmd.env("GIT_SSH_COMMAND", *ssh + " -o ConnectTimeout=4");
    cmd.args = {"ls-remote", "-q", *name, "HEAD"};
    auto r = process::run(cmd, {.capture_stdout = false,
                                .capture_stderr = false,
                                .time_limit = kCheckLimit,
                                .drain_after_exit = std::chrono::milliseconds(0)});
    // Only the exit status counts. Without --exit-code, ls-remote succeeds even when nothing
    // matches HEAD, so an empty remote still reads as reachable.
    reachable = r && r->success();
  }
  std::lock_guard lk(g_mu);
  cache()[*top] = Reach{reachable, Clock::now()};
  return reachable;
}

}  // namespace

ProjectGitFacts project_git_facts(const std::string& folder) {
  ProjectGitFacts f;
  auto top = top_of(folder);
  if (!top) return f;
  f.is_repo = true;
  std::string listing;
  if (auto out = run_git(*top, {"remote", "-v"})) listing = process::utf8_lossy(*out);
  for (auto line : split_lines(listing)) {
    auto words = split_words(line);
    if (words.size() < 2) continue;
    // git lists a remote once for fetch and once for push; the flags only ever turn on, so
    // repeated lines do no harm.
    f.has_remote = true;
    const std::string kind = forge_kind_of_remote(words[1]);
    f.has_gitlab = f.has_gitlab || kind == "gitlab";
    f.has_github = f.has_github || kind == "github";
  }
  if (f.has_remote) f.reachable = remote_answers(folder);
  return f;
}

void clear_reachability_cache() {
  std::lock_guard lk(g_mu);
  cache().clear();
}

}  // namespace ondrel::git
