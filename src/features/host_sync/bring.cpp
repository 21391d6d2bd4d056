/*
 * Brings copies of a git worktree together by composing shell scripts, running them here or on a
 * host, and turning the marks they print into a short verdict or an error sentence. Freshening
 * fetches origin on the host and fast-forwards one folder there. Bringing scans both copies, asks
 * the host how the two heads are related, and then moves work to the host, fast-forwards this
 * computer or refuses. The task functions check names and build the runners; the run functions
 * hold the decisions and reach machines through the runners they are given. A bring also drops the
 * host's cached scan, which the background loop shares.
 */
#include "features/host_sync/bring.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "features/host_sync/loop.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote_move/move.hpp"

namespace ondrel {

namespace {

std::string q(std::string_view s) { return process::shell_quote(std::string(s)); }

// A leading dash is refused because ssh would read such an alias as an option. Letters, digits and
// the four signs below pass, so "me@box-1.lan" is accepted, while "a b" and "a:b" are not.
bool valid_alias(std::string_view a) {
  if (a.empty() || a.size() > 128 || a.front() == '-') return false;
  for (char c : a)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '@' && c != '_') return false;
  return true;
}

// Needed because a quoted "~" is not expanded by the shell. With home "/home/u", "~/src" drops its
// first character and becomes "/home/u/src"; "~bob/src" comes back unchanged.
std::string expand_home_path(const std::string& home, const std::string& path) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

}  // namespace

// The folder travels in two forms: quoted for the shell, to be assigned and entered, and as
// written, to label the scan and the error text.
std::expected<std::string, std::string> host_sync_freshen_task(const std::string& alias, const std::string& rcwd) {
  if (!valid_alias(alias) || !is_valid_remote_path(rcwd)) return std::unexpected("invalid folder");
  ScriptRunner runner = [alias](const std::string& script, std::optional<std::string> input, Limit limit) {
    return run_host_shell(alias, script, std::move(input), limit);
  };
  return host_sync_freshen_run(alias, runner, shell_quote_remote_path(rcwd), rcwd, true);
}

// Runs two scripts at most: one fetches and scans, and a second fast-forwards if the scan allows
// it. The outcomes are plain words in the success value; the error side is for failed runs,
// unreadable output and a folder outside the permitted roots.
std::expected<std::string, std::string> host_sync_freshen_run(const std::string&, const ScriptRunner& runner,
                                                              const std::string& word, const std::string& rcwd,
                                                              bool checked) {
  std::string s = time_limit_helper();
  s += "P=" + word + "\n";
  if (checked) s += with_realpath_prelude("P");
  s += "cd \"$P\" 2>/dev/null || exit 0\n";
  s += "git rev-parse --git-dir >/dev/null 2>&1 || exit 0\n";
  // Both settings keep git and ssh from waiting for a password nobody can type. The exit status is
  // not tested, so the scan below still reports the state when origin cannot be reached.
  s += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' to 60 git fetch -q origin >/dev/null 2>&1\n";
  s += "w=$(git rev-parse --show-toplevel); b=$(git symbolic-ref --short -q HEAD); h=$(git rev-parse -q --verify "
       "HEAD)\n";
  s += one_function_text();
  s += "FULL=1; TREES=0\n";
  s += "one " + q(rcwd) + " \"$w\" \"$b\" \"$h\"\n";
  s += "echo @@end\n";
  auto run = TRY(runner(s, std::nullopt, std::chrono::seconds(90)));
  std::string out = process::utf8_lossy(run.out);
  if (out.find("@@jail") != std::string::npos)
    return std::unexpected(rcwd + " is outside ~/src and ~/ondrel-orchestrator on the host.");
  auto report = parse_scan_output(out);
  if (!report) return std::unexpected(report.error() + " (" + last_nonempty_line(run.err) + ")");
  if (report->worktrees.empty()) return std::string("none");
  const auto& w = report->worktrees.front();
  if (!w.branch) return std::string("detached");
  if (!w.upstream) return std::string("noupstream");
  // The order of these tests decides the word. Nothing to take from origin ends the matter before
  // dirty or busy count: 2 ahead and 0 behind is "ahead", while 2 ahead and 3 behind falls through
  // to "diverged".
  if (w.behind == 0) return std::string(w.ahead > 0 ? "ahead" : "nothing");
  if (w.ahead > 0) return std::string("diverged");
  if (w.busy == Tri::Yes) return std::string("busy");
  // An unknown answer is never taken for a no. From here on, only a worktree known to be clean and
  // not in the middle of a git operation reaches the fast-forward.
  if (w.dirty == Tri::Unknown) return std::string("unknown");
  if (w.dirty == Tri::Yes) return std::string("dirty");
  if (w.busy == Tri::Unknown) return std::string("unknown");
  auto ff = TRY(runner(ff_script({w}, checked), std::nullopt, std::chrono::seconds(60)));
  auto got = parse_ff_output(process::utf8_lossy(ff.out));
  // The script was given a single worktree, so any entry in the list means this one. The count is
  // the scan's figure from before the fast-forward.
  if (!got.done.empty()) return "fast-forwarded " + std::to_string(w.behind) + " commit(s)";
  if (!got.kept.empty()) return "kept: a local " + got.kept.front().second + " that origin adds";
  return std::string("unchanged");
}

std::expected<void, std::string> fetch_host_branch(const std::string& alias, const std::string& local_path,
                                                   const std::string& host_path, const std::string& branch) {
  // Every word of the ssh command is quoted: git hands GIT_SSH_COMMAND to a
  // shell, and a configuration path may hold blanks.
  std::string ssh = q(ssh_program());
  for (const auto& arg : ssh_base_args(alias)) ssh += " " + q(arg);
  // The plus sign lets the ref be overwritten even when the host's branch was rewritten. The
  // target lies outside refs/heads, so this computer's own branch does not move here.
  std::string refspec = "+refs/heads/" + branch + ":refs/cloud-sync/" + branch;
  // The ssh command is quoted a second time as a whole: this shell strips the outer layer, and the
  // shell git starts strips the inner one.
  std::string line = "cd " + q(local_path) + " && GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND=" + q(ssh) +
                     " git fetch -q --no-tags " + q(alias + ":" + host_path) + " " + q(refspec) + " 2>&1";
  auto run = TRY(run_local_shell(line, std::nullopt, std::chrono::seconds(300)));
  if (run.ok) return {};
  return std::unexpected("Fetching from " + alias +
                         " failed: " + last_nonempty_line(process::utf8_lossy(run.out) + "\n" + run.err));
}

// Both copies must be readable and on the same branch before anything changes. Heads from these
// first scans are used throughout, so the later steps guard against a copy that moved in between.
std::expected<std::string, std::string> host_sync_bring_run(const std::string& label, const std::string& path,
                                                            const std::string& host_folder, const BringRoads& roads) {
  auto mac = TRY(single_worktree_scan(roads.mac, q(path), path, false));
  if (!mac) return std::unexpected("This computer's copy could not be read.");
  auto host = TRY(single_worktree_scan(roads.host, q(host_folder), host_folder, true));
  if (!host) return std::unexpected(label + "'s copy could not be read.");
  const WorktreeState& m = *mac;
  const WorktreeState& h = *host;
  if (!m.branch) return std::unexpected("This computer's copy is on a detached HEAD.");
  const std::string& branch = *m.branch;
  if (!h.branch || *h.branch != branch)
    return std::unexpected(label + "'s copy is on " + h.branch.value_or("a detached HEAD") +
                           " and this computer's on " + branch + ".");
  if (m.busy == Tri::Yes) return std::unexpected("A merge or rebase is in progress on this computer. Finish it first.");
  // Settled before the heads are compared: here this computer only takes over origin's commit, and
  // the host is left as it is.
  if (can_adopt(m)) {
    auto adopt = TRY(roads.mac(adopt_script(m), std::nullopt, std::chrono::seconds(120)));
    if (adopt.out.find("@@ok") != std::string::npos)
      return "This computer's " + branch + " now has origin's commit (the files were already the same).";
    return std::unexpected("This computer's files changed meanwhile; nothing was done.");
  }
  std::string ask = "cd " + q(host_folder) + " 2>/dev/null || exit 0\n";
  // The host may not have this computer's commit at all, and then ancestry cannot be asked. That
  // case ends the script early with its own mark.
  ask += "git cat-file -e " + q(m.head + "^{commit}") + " 2>/dev/null || { echo @@nomac; exit 0; }\n";
  // Each test asks whether one head is contained in the other. Equal heads pass both tests and
  // print both marks; heads that have diverged print neither.
  ask += "git merge-base --is-ancestor " + q(m.head) + " HEAD 2>/dev/null && echo @@hostdesc\n";
  ask += "git merge-base --is-ancestor HEAD " + q(m.head) + " 2>/dev/null && echo @@macdesc\n";
  ask += "exit 0\n";
  auto rel = TRY(roads.host(ask, std::nullopt, std::chrono::seconds(30)));
  std::string answer = process::utf8_lossy(rel.out);
  bool nomac = answer.find("@@nomac") != std::string::npos;
  bool macdesc = answer.find("@@macdesc") != std::string::npos;
  bool hostdesc = answer.find("@@hostdesc") != std::string::npos;
  bool same = m.head == h.head;
  bool dirty = m.dirty == Tri::Yes;

  // The protected-branch test applies when commits would travel to the host. It is skipped when
  // the heads are equal and just uncommitted changes are moved.
  auto move = [&](bool lead_test) -> std::expected<std::string, std::string> {
    if (lead_test && is_protected_branch(branch))
      return std::unexpected(branch + " is pushed by the lead only; merge this computer's commits on " + label + ".");
    auto summary = TRY(roads.move(path, host_folder));
    return label + " has this computer's work on " + branch + " now (" + summary + ").";
  };
  if (nomac) return move(true);
  // Must come before the hostdesc case: equal heads carry both marks and would otherwise be
  // treated as new commits on the host.
  if (macdesc) {
    if (!same) return move(true);
    if (dirty) return move(false);
    return std::string("Both copies are at the same commit.");
  }
  if (hostdesc) {
    if (dirty)
      return std::unexpected("This computer's copy has uncommitted changes and " + label +
                             " has new commits. Commit or discard this computer's changes first.");
    // Brings the host's commits into the local object store, without which the merge by hash below
    // could not find its commit.
    TRY(roads.fetch_host_branch(branch));
    std::string ff = "cd " + q(path) + " || exit 1\n";
    // Stops if this computer's branch gained a commit since the scan. The merge then names the
    // scanned hash rather than the fetched ref, so later host commits are not pulled in
    // unannounced.
    ff += "[ \"$(git rev-parse HEAD)\" = " + q(m.head) + " ] || exit 1\n";
    ff += "git merge -q --ff-only " + q(h.head) + " 2>&1\n";
    // Printed last on purpose. A refused merge does not end the script, so the old head is printed
    // and the comparison below fails.
    ff += "git rev-parse HEAD\n";
    auto run = TRY(roads.mac(ff, std::nullopt, std::chrono::seconds(60)));
    if (last_nonempty_line(process::utf8_lossy(run.out)) == h.head)
      return "This computer's " + branch + " is at " + label + "'s commit " + h.head.substr(0, 10) + ".";
    return std::unexpected("This computer's copy did not reach " + label + "'s commit (" + last_nonempty_line(run.err) +
                           ").");
  }
  return std::unexpected(label + " and this computer both have commits of their own on " + branch + ". Merge them on " +
                         label + ".");
}

std::expected<std::string, std::string> host_sync_bring_task(const std::string& alias, const std::string& label,
                                                             const std::string& path, const std::string& host_path) {
  if (!is_valid_remote_path(host_path) || path.empty() || path.front() != '/') return std::unexpected("invalid folder");
  // The alias is the runner's to check ("invalid host").
  auto home = TRY(host_home(alias));
  if (auto refused = check_host_paths(alias, host_path, {})) return std::unexpected(*refused);
  std::string host_folder = expand_home_path(home, host_path);
  // The last two roads hold references to this function's locals, so the struct must not outlive
  // this call.
  BringRoads roads{
      .mac = [](const std::string& s, std::optional<std::string> in,
                Limit l) { return run_local_shell(s, std::move(in), l); },
      .host = [alias](const std::string& s, std::optional<std::string> in,
                      Limit l) { return run_host_shell(alias, s, std::move(in), l); },
      .fetch_host_branch =
          [&](const std::string& branch) { return fetch_host_branch(alias, path, host_folder, branch); },
      .move = [&](const std::string& mac_path,
                  const std::string& host_path) -> std::expected<std::string, std::string> {
        auto moved = TRY(move::host_move_push(move::local_side(), move::host_side(alias), home,
                                              move::MoveRequest{alias, mac_path, host_path, false, {}}));
        return moved.fingerprint;
      },
  };
  auto outcome = host_sync_bring_run(label, path, host_folder, roads);
  {
    // Dropped on success and failure alike, since a bring that failed midway may still have
    // changed a copy. Without a stored scan the loop's next pass over this host is a full one. The
    // lock is taken after the slow work, not around it.
    std::lock_guard lock(host_sync_mutex());
    host_sync_state().scans.erase(alias);
  }
  return outcome;
}

}  // namespace ondrel
