/*
 * Asks whether a session's branch has reached the base line, and makes a removed worktree again
 * from its recorded branch and commit. Each task is a script builder, a parser for the script's @@
 * markers, and a function that checks the place, runs the one and reads the other. The two meet in
 * the holder file: rework writes the session and made lines that the merge question later reads.
 */
#include "features/session_lifecycle/rework.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::lifecycle {

namespace {

using std::chrono::seconds;

constexpr std::string_view kMergedComment =
    "# in the base line: a merge of its own commits, or only moved along the base line itself\n";

}  // namespace

std::string merged_script(const std::string& folder, const std::string& id) {
  // d and hs are the names the shared script pieces read, and the holder test sets f, which the
  // made line below needs.
  std::string s = "d=" + folder + "; hs=" + id + "\n";
  s += std::string(kGitFolder) + " || { echo @@unknown; exit 0; }\n";
  s += std::string(kHolderTest) + " || { echo @@unknown; exit 0; }\n";
  s += "made=$(sed -n 's/^made=//p' \"$f\")\n";
  s += std::string(kCommonFolder) + "\n";
  // In a main checkout the git folder and the common one are the same; only a linked worktree goes
  // on.
  s += "[ \"$gdw\" = \"$cd_\" ] && { echo @@unknown; exit 0; }\n";
  s += "main=$(dirname \"$cd_\"); " + std::string(kBranch) + "\n";
  // b is empty on a detached HEAD.
  s += "{ [ -n \"$b\" ] && [ -n \"$made\" ]; } || { echo @@unknown; exit 0; }\n";
  s += "head=$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\n";
  // Without a commit since made, HEAD may well lie in the base line, so this must be answered
  // before the ancestor test could call it merged.
  s += "[ \"$head\" = \"$made\" ] && { echo @@unmoved; exit 0; }\n";
  // Fetching comes before the base line is read, so that a merge done on origin is seen.
  s += quiet_fetch_piece();
  s += baseline_function();
  s += "base=$(baseline \"$main\")\n";
  s += "{ [ -n \"$base\" ] && [ \"$base\" != \"$b\" ]; } || { echo @@unknown; exit 0; }\n";
  s += "git -C \"$d\" merge-base --is-ancestor HEAD \"$base\" >/dev/null 2>&1 || { echo @@open; exit 0; }\n";
  s += kMergedComment;
  // Say the base line runs made, B, M, and M merged the session's commit X. The first-parent list
  // is M and B: a head at X is missing from it, so merged; a head at B is in it, so unmoved.
  s += "if git -C \"$d\" rev-list --first-parent \"$made..$base\" 2>/dev/null | grep -qx \"$head\"; then echo "
       "@@unmoved; "
       "else echo @@merged; fi\n";
  return s;
}

std::string parse_merged_answer(std::string_view answer) {
  // The first known marker wins and loses its "@@": "@@merged" becomes "merged". Other output is
  // passed over, and an empty answer ends as "unknown".
  for (auto line : answer_lines(answer)) {
    auto t = text::trim(line);
    if (t == "@@open" || t == "@@merged" || t == "@@unmoved" || t == "@@unknown") return std::string(t.substr(2));
  }
  return "unknown";
}

std::expected<std::string, std::string> session_merged(const std::string& folder,
                                                       const std::optional<std::string>& host,
                                                       std::string_view session_id) {
  auto place = TRY(check_place(folder, host));
  auto id = session_id_value(session_id);
  auto answer = TRY(run_place_script(place, merged_script(folder_value(place), id), seconds(60)));
  return parse_merged_answer(answer);
}

std::string rework_script(const std::string& folder, const std::string& main, const std::string& branch,
                          const std::string& tip, const std::string& made, const std::string& id) {
  std::string s = "w=" + folder + "; m=" + main + "; b=" + branch + "; t=" + tip + "; made=" + made + "; hs=" + id +
                  "\n";
  // Errors leave with status 0 too, since the reason travels in the line after @@err.
  s += "err() { echo @@err; printf '%s\\n' \"$1\"; exit 0; }\n";
  s += "[ -n \"$b\" ] || err \"the session has no branch\"\n";
  s += "git -C \"$m\" rev-parse --git-dir >/dev/null 2>&1 || err \"its main checkout $m is not there\"\n";
  // An existing folder is accepted only when it is on the branch. Otherwise prune first drops
  // records of vanished worktrees, which could make git refuse the add. A surviving branch is
  // checked out again; a deleted one is created anew at the recorded tip, if that commit still
  // exists.
  s += "if [ -e \"$w\" ]; then\n"
       "  [ \"$(git -C \"$w\" symbolic-ref -q --short HEAD 2>/dev/null)\" = \"$b\" ] || err \"$w is there but is not "
       "on $b\"\n"
       "else\n"
       "  git -C \"$m\" worktree prune >/dev/null 2>&1\n"
       "  if git -C \"$m\" show-ref -q --verify \"refs/heads/$b\"; then\n"
       "    _out=$(git -C \"$m\" worktree add \"$w\" \"$b\" 2>&1) || { echo @@err; printf '%s\\n' \"$_out\" | tail -n "
       "2; "
       "exit 0; }\n"
       "  elif [ -n \"$t\" ] && git -C \"$m\" cat-file -e \"$t^{commit}\" 2>/dev/null; then\n"
       "    _out=$(git -C \"$m\" worktree add --no-track -b \"$b\" \"$w\" \"$t\" 2>&1) || { echo @@err; printf '%s\\n' "
       "\"$_out\" | tail -n 2; exit 0; }\n"
       "  else\n"
       "    err \"$b is gone and its last commit is not recorded\"\n"
       "  fi\n"
       "fi\n";
  s += "gdw=$(cd \"$w\" && cd \"$(git rev-parse --git-dir)\" && pwd -P) || err \"no git dir for $w\"\n";
  // Written under a name with the shell's process id and then renamed within the same folder, so a
  // reader never meets a half-written holder file.
  s += "_h=\"$gdw/ondrel-holder.$$\"\n";
  s += "printf '%s\\n' \"session=$hs\" \"name=\" \"app=\" \"pid=\" \"pstart=\" \"tmux=\" \"at=$(date +%s)\" "
       "\"made=$made\" > \"$_h\" && mv -f \"$_h\" \"$gdw/ondrel-holder\"\n";
  s += "echo @@ok\n";
  return s;
}

std::expected<void, std::string> parse_rework_answer(std::string_view answer) {
  auto lines = answer_lines(answer);
  for (auto line : lines)
    if (line == "@@ok") return {};
  // The bound i + 1 keeps the reason line in range and also covers an empty answer; an @@err with
  // nothing after it gets the general sentence below.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == "@@err") return std::unexpected(std::string(lines[i + 1]));
  return std::unexpected(std::string("the worktree could not be made again"));
}

std::expected<void, std::string> session_rework(const ReworkRequest& r) {
  auto place = TRY(check_place(r.folder, r.host));
  auto id = session_id_value(r.session_id);
  // Caught here, an empty branch costs no script run or connection.
  if (r.branch.empty()) return std::unexpected(std::string("the session has no branch"));
  auto answer = TRY(
      run_place_script(place,
                       rework_script(folder_value(place), process::shell_quote(r.main), process::shell_quote(r.branch),
                                     process::shell_quote(r.tip), process::shell_quote(r.made), id),
                       seconds(60)));
  return parse_rework_answer(answer);
}

}  // namespace ondrel::lifecycle
