#include "features/session_lifecycle/worktree_scripts.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/session_lifecycle/host_scripts.hpp"
#include "features/session_lifecycle/seams.hpp"

namespace ondrel::lifecycle {

namespace {

using std::chrono::seconds;

constexpr std::string_view kBuildBlock = "echo @@build; printf '%s\\n' \"$top\" \"$cd_\"\n";

std::string kept_line(std::string_view reason) {
  return "{ echo @@kept; printf '%s\\n' \"" + std::string(reason) + "\"; exit 0; }";
}

// The worker scripts read a local bash that cannot start (or runs past its
// limit) as an empty answer; on a host the connection's failure is the
// error.
std::expected<std::string, std::string> run_worker_script(const Place& place, const std::string& body, seconds limit) {
  auto answer = run_place_script(place, body, limit);
  if (!answer && !place.host) return std::string();
  return answer;
}

}  // namespace

Json removal_answer_json(const RemovalAnswer& a) { return write_record(a); }

std::string release_script(const std::string& folder, const std::string& id, bool drop) {
  std::string s = "d=" + folder + "; hs=" + id + "; drop=" + (drop ? "1" : "0") + "\n";
  s += std::string(kGitFolder) + " || exit 0\n";
  s += std::string(kHolderTest) + " || exit 0\n";
  s += "made=$(sed -n 's/^made=//p' \"$f\"); rm -f \"$f\"; echo @@released\n";
  s += "[ \"$drop\" = 1 ] && [ -n \"$made\" ] || exit 0\n";
  s += "[ \"$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\" = \"$made\" ] || exit 0\n";
  s += "[ -z \"$(git -C \"$d\" status --porcelain 2>/dev/null)\" ] || exit 0\n";
  s += std::string(kBranch) + "\n" + std::string(kCommonFolder) + "\n";
  s += "main=$(dirname \"$cd_\"); top=$(cd \"$d\" && pwd -P)\n";
  s += "git -C \"$main\" worktree remove \"$top\" >/dev/null 2>&1 || exit 0\n";
  s += "[ -n \"$b\" ] && git -C \"$main\" branch -D \"$b\" >/dev/null 2>&1\n";
  s += "echo @@dropped\n";
  s += kBuildBlock;
  return s;
}

std::string removal_script(const std::string& folder, const std::string& id, bool keep_branch) {
  std::string s = "d=" + folder + "; hs=" + id + "; kb=" + (keep_branch ? "1" : "0") + "\n";
  s += std::string(kGitFolder) + " || exit 0\n";
  s += std::string(kHolderTest) + " || exit 0\n";
  s += "rm -f \"$f\"\n";
  s += std::string(kCommonFolder) + "; top=$(cd \"$d\" && pwd -P)\n";
  s += "[ \"$gdw\" = \"$cd_\" ] && " + kept_line("it is the main checkout") + "\n";
  s += "main=$(dirname \"$cd_\"); " + std::string(kBranch) + "\n";
  s += "[ -n \"$b\" ] || " + kept_line("it is not on a branch") + "\n";
  s += "[ -z \"$(git -C \"$d\" status --porcelain 2>/dev/null)\" ] || " + kept_line("$b has uncommitted changes") +
       "\n";
  s += "if [ \"$kb\" = 1 ]; then\n";
  s += "  git -C \"$main\" worktree remove \"$top\" >/dev/null 2>&1 || " + kept_line("git worktree remove failed") +
       "\n";
  s += "  git -C \"$main\" worktree prune >/dev/null 2>&1\n";
  s += "  echo @@removed; printf '%s\\n' \"$b\"; echo @@branch-kept\n  ";
  s += kBuildBlock;
  s += "  exit 0\nfi\n";
  s += quiet_fetch_piece();
  s += baseline_function();
  s += "base=$(baseline \"$main\"); [ -n \"$base\" ] || base=$(git -C \"$main\" symbolic-ref -q --short HEAD)\n";
  s += "if [ -z \"$base\" ] || [ \"$base\" = \"$b\" ]; then " + kept_line("its base line is unknown") + "; fi\n";
  s += "if ! git -C \"$d\" merge-base --is-ancestor HEAD \"$base\" >/dev/null 2>&1; then\n";
  s += "  n=$(git -C \"$d\" rev-list --count \"$base..HEAD\" 2>/dev/null) && [ -n \"$n\" ] || n=its\n";
  s += "  " + kept_line("$n commit(s) on $b are not merged into $base") + "\nfi\n";
  s += "git -C \"$main\" worktree remove \"$top\" >/dev/null 2>&1 || " + kept_line("git worktree remove failed") + "\n";
  s += "git -C \"$main\" worktree prune >/dev/null 2>&1; git -C \"$main\" branch -D \"$b\" >/dev/null 2>&1\n";
  s += "echo @@removed; printf '%s\\n' \"$b\"\n";
  s += kBuildBlock;
  return s;
}

RemovalAnswer parse_removal_answer(std::string_view answer) {
  auto lines = answer_lines(answer);
  RemovalAnswer a;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "@@kept") {
      if (i + 1 < lines.size()) a.kept = std::string(lines[i + 1]);
      return a;
    }
    if (lines[i] == "@@removed") {
      a.removed = true;
      if (i + 1 < lines.size()) a.branch = std::string(lines[i + 1]);
      return a;
    }
  }
  return a;
}

std::expected<bool, std::string> release_worktree(const std::string& folder, const std::optional<std::string>& host,
                                                  std::string_view session_id, bool drop,
                                                  const std::filesystem::path& data_dir) {
  auto place = TRY(check_place(folder, host));
  auto id = session_id_value(session_id);
  auto answer = TRY(run_worker_script(place, release_script(folder_value(place), id, drop), seconds(30)));
  start_build_cleanup(data_dir, place.host, answer);
  // A line of its own: the folder named in another line may hold the word.
  for (auto line : text::lines(answer))
    if (line == "@@dropped") return true;
  return false;
}

std::expected<RemovalAnswer, std::string> close_worktree(const std::string& folder,
                                                         const std::optional<std::string>& host,
                                                         std::string_view session_id,
                                                         const std::filesystem::path& data_dir) {
  auto place = TRY(check_place(folder, host));
  auto id = session_id_value(session_id);
  auto answer = TRY(run_worker_script(place, removal_script(folder_value(place), id, false), seconds(60)));
  start_build_cleanup(data_dir, place.host, answer);
  return parse_removal_answer(answer);
}

}  // namespace ondrel::lifecycle
