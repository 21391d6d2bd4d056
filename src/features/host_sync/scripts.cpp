/*
 * Builds the shell text that host sync runs on a host or on this computer, and reads back some of
 * the answers. The central text is the scan: its `scan` function enters a root and hands each
 * worktree to `one`, which prints one tab-separated record. The scans of typed host folders and of
 * a single folder are made by editing that same text. The adopt, fast-forward and push texts act
 * on what an earlier scan reported, so each compares the commit again first and leaves the
 * worktree alone when it has moved.
 */
#include "features/host_sync/scripts.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

std::string shell_quoted(std::string_view s) { return process::shell_quote(std::string(s)); }

// Stages every change into a copy of the worktree's index and writes its
// tree into `$wt`; the worktree's own index is never touched.
constexpr std::string_view kWorkTree =
    "idx=$(git rev-parse --git-path index); ti=\"$idx.cloud-sync.$$\"\n"
    "rm -f \"$ti\"; [ -f \"$idx\" ] && cp \"$idx\" \"$ti\"\n"
    "GIT_INDEX_FILE=\"$ti\" git add -A -- . ':(exclude,glob)**/node_modules' "
    ">/dev/null 2>&1\n"
    "wt=$(GIT_INDEX_FILE=\"$ti\" git write-tree 2>/dev/null)\n"
    "rm -f \"$ti\" \"$ti.lock\"\n";

// single_worktree_scan finds and replaces exactly this text in the finished scan script, so the
// scan has to be built from this same constant.
constexpr std::string_view kWorktreeList = "git worktree list --porcelain";

}  // namespace

const std::string& time_limit_helper() {
  // Without a timeout command the shift drops the seconds and the rest runs unbounded: `to 90 git
  // fetch` becomes plain `git fetch`.
  static const std::string line =
      "to() { if command -v timeout >/dev/null 2>&1; then timeout \"$@\"; else shift; \"$@\"; fi; }\n";
  return line;
}

const std::string& status_test() {
  static const std::string text =
      "git status --porcelain --untracked-files=normal 2>/dev/null | grep -v -E '^\\?\\? (.*/)?node_modules/?$' | "
      "head -c1";
  return text;
}

// Without `full` the dirty and busy fields stay `-`; `trees` has an effect only together with
// `full`, on a dirty worktree whose branch exists on origin. A fetch that fails prints an F line
// and the scan goes on with the refs already there.
std::string scan_script(const std::vector<std::string>& roots, bool fetch, bool full, bool trees) {
  std::string s = "FETCH=" + std::string(fetch ? "1" : "0") + "; FULL=" + (full ? "1" : "0") +
                  "; TREES=" + (trees ? "1" : "0") + "\n";
  s += time_limit_helper();
  // `one` copies its arguments first because each `set --` below overwrites them. Counting
  // `$up...HEAD` gives origin's own commits first, so `2 5` means 2 behind and 5 ahead. A branch
  // that origin lacks gets the number of its commits found on no origin branch, and one that
  // follows origin under another name gets a second pair of counts against that name.
  s += "one() {\n"
       "  r=$1; w=$2; b=$3; h=$4\n"
       "  [ -d \"$w\" ] && cd \"$w\" 2>/dev/null || return\n"
       "  up=; a=0; bh=0\n"
       "  [ -n \"$b\" ] && up=$(git rev-parse -q --verify \"refs/remotes/origin/$b\" 2>/dev/null)\n"
       "  if [ -n \"$up\" ]; then set -- $(git rev-list --left-right --count \"$up...HEAD\" 2>/dev/null | "
       "awk '{print $1, $2}'); bh=$1; a=$2; fi\n"
       "  u=0; tr=0\n"
       "  if [ -n \"$b\" ] && [ -z \"$up\" ]; then\n"
       "    u=$(git rev-list --count HEAD --not --remotes=origin 2>/dev/null)\n"
       "    if [ \"$(git config --get \"branch.$b.remote\")\" = origin ] && "
       "[ \"$(git config --get \"branch.$b.merge\")\" = \"refs/heads/$b\" ]; then tr=1; fi\n"
       "  fi\n"
       "  ub=; uh=; ua=0; ubb=0\n"
       "  if [ -n \"$b\" ] && [ \"$(git config --get \"branch.$b.remote\")\" = origin ]; then\n"
       "    ub=$(git config --get \"branch.$b.merge\"); ub=${ub#refs/heads/}\n"
       "    if [ -n \"$ub\" ] && [ \"$ub\" != \"$b\" ]; then\n"
       "      uh=$(git rev-parse -q --verify \"refs/remotes/origin/$ub\" 2>/dev/null)\n"
       "      if [ -n \"$uh\" ]; then set -- $(git rev-list --left-right --count \"$uh...HEAD\" 2>/dev/null | "
       "awk '{print $1, $2}'); ubb=$1; ua=$2; fi\n"
       "    fi\n"
       "  fi\n"
       "  d=-; busy=-; wt=; ut=\n"
       "  if [ \"$FULL\" = 1 ]; then\n"
       "    if [ -n \"$(" +
       status_test() +
       ")\" ]; then d=1; else d=0; fi\n"
       "    busy=0\n"
       "    for x in MERGE_HEAD CHERRY_PICK_HEAD REVERT_HEAD rebase-merge rebase-apply; do\n"
       "      [ -e \"$(git rev-parse --git-path \"$x\")\" ] && busy=1\n"
       "    done\n"
       "    if [ \"$TREES\" = 1 ] && [ \"$d\" = 1 ] && [ -n \"$up\" ]; then\n";
  s += std::string(kWorkTree);
  // `one` runs in a subshell so that its cd and variables stay there, and reads /dev/null so that
  // no command in it eats the rest of the worktree list. The added `echo` supplies the blank line
  // that closes the last record. A detached worktree has no branch line and keeps an empty branch.
  s += "      ut=$(git rev-parse -q --verify \"$up^{tree}\" 2>/dev/null)\n"
       "    fi\n"
       "  fi\n"
       "  printf 'W\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n' "
       "\"$r\" \"$w\" \"$b\" \"$h\" \"$up\" \"${a:-0}\" \"${bh:-0}\" \"$d\" \"$busy\" \"$wt\" \"$ut\" \"${u:-0}\" "
       "\"$tr\" \"$ub\" \"$uh\" \"${ua:-0}\" \"${ubb:-0}\"\n"
       "}\n"
       "scan() {\n"
       "  r=$1; R=$2\n"
       "  cd \"$R\" 2>/dev/null || { printf 'R\\t%s\\tmissing\\n' \"$r\"; return; }\n"
       "  git rev-parse --git-dir >/dev/null 2>&1 || { printf 'R\\t%s\\tnorepo\\n' \"$r\"; return; }\n"
       "  if [ \"$FETCH\" = 1 ]; then\n"
       "    GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' to 90 git fetch -q --prune origin "
       ">/dev/null 2>&1 || printf 'F\\t%s\\n' \"$r\"\n"
       "  fi\n"
       "  printf 'R\\t%s\\tok\\n' \"$r\"\n"
       "  wl=; wb=; wh=\n"
       "  { " +
       std::string(kWorktreeList) +
       "; echo; } | while IFS= read -r line; do\n"
       "    case \"$line\" in\n"
       "      \"worktree \"*) wl=${line#worktree }; wb=; wh= ;;\n"
       "      \"HEAD \"*) wh=${line#HEAD } ;;\n"
       "      \"branch refs/heads/\"*) wb=${line#branch refs/heads/} ;;\n"
       "      \"\") if [ -n \"$wl\" ]; then ( one \"$r\" \"$wl\" \"$wb\" \"$wh\" ) </dev/null; fi; wl= ;;\n"
       "    esac\n"
       "  done\n"
       "}\n";
  for (const auto& root : roots) s += scan_line(root) + "\n";
  // The marker has to stay the last output, and host_scan_script searches for this exact line to
  // put its own lines before it.
  s += "echo @@end\n";
  return s;
}

std::expected<ScanReport, std::string> read_scan_run(const ShellOutput& run) {
  auto report = parse_scan_output(process::utf8_lossy(run.out));
  if (report) return report;
  std::string why = report.error();
  if (auto line = last_nonempty_line(run.err); !line.empty()) why += ": " + line;
  return std::unexpected(why);
}

std::string scan_line(std::string_view root) { return "scan " + shell_quoted(root) + " " + shell_quoted(root); }

std::string checked_scan_line(std::string_view word, std::string_view root, bool checked) {
  // The word goes in as it is, so it must already be fit for the shell; the root is quoted and
  // serves only as the name in the answer.
  if (!checked) return "scan " + shell_quoted(root) + " " + std::string(word);
  // The path check runs in a subshell, so its variables and any exit stay there, and only its
  // status counts. A folder that fails is answered with an R line saying `jail` and is not
  // scanned.
  return "if ( D=" + std::string(word) + "\n" + with_realpath_prelude("D") + ") >/dev/null; then scan " +
         shell_quoted(root) + " " + std::string(word) + "; else printf 'R\\t%s\\tjail\\n' " + shell_quoted(root) +
         "; fi";
}

std::string host_scan_script(const std::vector<std::string>& roots, const std::vector<std::string>& words, bool fetch,
                             bool full, bool trees, bool checked) {
  std::string frame = scan_script({}, fetch, full, trees);
  std::string lines;
  // Roots and words pair by position, and an entry without a partner is left out: 3 roots and 2
  // words give 2 lines.
  for (size_t i = 0; i < std::min(roots.size(), words.size()); ++i)
    lines += checked_scan_line(words[i], roots[i], checked) + "\n";
  size_t end = frame.find("echo @@end\n");
  frame.insert(end, lines);
  return frame;
}

std::expected<std::optional<WorktreeState>, std::string> single_worktree_scan(const ScriptRunner& runner,
                                                                              std::string_view word,
                                                                              std::string_view root, bool checked) {
  std::string script = host_scan_script({std::string(root)}, {std::string(word)}, false, true, true, checked);
  // Prints the same line forms as the worktree list, but only for the worktree around the current
  // folder, so the scan's reading loop works unchanged. On a detached HEAD symbolic-ref fails and
  // no branch line appears.
  const std::string only =
      "{ echo \"worktree $(git rev-parse --show-toplevel)\"; echo \"HEAD $(git rev-parse HEAD)\"; "
      "sr=$(git symbolic-ref -q HEAD) && echo \"branch $sr\"; }";
  for (size_t at = script.find(kWorktreeList); at != std::string::npos; at = script.find(kWorktreeList, at))
    script.replace(at, kWorktreeList.size(), only), at += only.size();
  auto run = TRY(runner(script, std::nullopt, std::chrono::seconds(120)));
  auto report = parse_scan_output(process::utf8_lossy(run.out));
  if (!report) return std::unexpected(report.error() + " (" + last_nonempty_line(run.err) + ")");
  // A folder that is missing or in no repository is an answer without a worktree, not an error.
  if (report->worktrees.empty()) return std::optional<WorktreeState>{};
  return std::optional<WorktreeState>{report->worktrees.front()};
}

// Moves a worktree whose files already equal its upstream onto that commit. Any failed condition
// exits with 1 before the reset, and a missing upstream becomes an empty name that merge-base
// rejects.
std::string adopt_script(const WorktreeState& w) {
  std::string up = w.upstream.value_or("");
  std::string s = "cd " + shell_quoted(w.path) + " 2>/dev/null || exit 1\n";
  s += "[ \"$(git rev-parse HEAD 2>/dev/null)\" = " + shell_quoted(w.head) + " ] || exit 1\n";
  s += "git merge-base --is-ancestor " + shell_quoted(w.head) + " " + shell_quoted(up) + " 2>/dev/null || exit 1\n";
  s += std::string(kWorkTree);
  s += "[ -n \"$wt\" ] && [ \"$wt\" = \"$(git rev-parse -q --verify " + shell_quoted(up + "^{tree}") +
       " 2>/dev/null)\" ] || exit 1\n";
  // This reset moves the branch and the index but writes no file; that loses nothing because the
  // trees were just found equal.
  s += "git reset -q " + shell_quoted(up) + "\n";
  s += "[ -z \"$(" + status_test() + ")\" ] && echo @@ok\n";
  return s;
}

std::string ff_script(const std::vector<WorktreeState>& worktrees, bool checked) {
  std::string s;
  // Each worktree has its own subshell, so an exit skips only that one. Answers carry the position
  // in the input: K for a fast-forward done, X for a file in the way.
  for (size_t i = 0; i < worktrees.size(); ++i) {
    const auto& w = worktrees[i];
    std::string up = w.upstream.value_or("");
    std::string index = std::to_string(i);
    s += "( P=" + shell_quoted(w.path) + "\n";
    if (checked) s += with_realpath_prelude("P");
    s += "cd \"$P\" 2>/dev/null || exit 0\n";
    s += "[ \"$(git rev-parse HEAD 2>/dev/null)\" = " + shell_quoted(w.head) + " ] || exit 0\n";
    s += "[ -z \"$(" + status_test() + ")\" ] || exit 0\n";
    // A file that origin adds and that already lies here (untracked) is
    // never overwritten: the worktree is kept and the file named.
    s += "git -c core.quotepath=off diff --name-only -z --no-renames --diff-filter=A HEAD " + shell_quoted(up) +
         " 2>/dev/null | { while IFS= read -r -d '' f; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then "
         "printf 'X\\t" +
         index + "\\t%s\\n' \"$f\"; exit 3; fi; done; exit 0; }\n";
    // The pipeline's status is that of the reading loop, where 3 means an X line was printed. The
    // loop is needed after the clean test because git status does not list ignored files.
    s += "[ $? = 3 ] && exit 0\n";
    s += "git merge -q --ff-only " + shell_quoted(up) + " >/dev/null 2>&1 && printf 'K\\t" + index + "\\n'\n";
    s += " )\n";
  }
  return s;
}

std::string push_script(const std::vector<PushLine>& lines) {
  std::string s = time_limit_helper();
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    std::string index = std::to_string(i);
    // This becomes the answer when the path check fails, in the same place where a failed push
    // puts git's own words.
    std::string reason = l.path + " is outside ~/src and ~/ondrel-orchestrator; it is never pushed.";
    s += "if ! ( P=" + shell_quoted(l.path) + "\n" + with_realpath_prelude("P") + ") >/dev/null; then printf 'P\\t" +
         index + "\\t%s\\n' " + shell_quoted(reason) + "; else ( P=" + shell_quoted(l.path) + "\n";
    s += "cd \"$P\" 2>/dev/null || exit 0\n";
    // A branch that moved since the scan gives no P line at all, so the caller can get fewer
    // answers than it passed lines.
    s += "[ \"$(git rev-parse -q --verify " + shell_quoted("refs/heads/" + l.branch) + ")\" = " + shell_quoted(l.head) +
         " ] || exit 0\n";
    // Both sides of the refspec are written out, so the local branch may go to another name on
    // origin. Tracking is set up only when the names are equal and no upstream exists yet.
    s += "o=$(GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' SKIP_PREFLIGHT=1 to 120 git push "
         "--no-verify -q" +
         std::string(l.no_upstream && l.dest == l.branch ? " -u" : "") + " origin " +
         shell_quoted("refs/heads/" + l.branch + ":refs/heads/" + l.dest) + " 2>&1)\n";
    s += "if [ $? -eq 0 ]; then printf 'P\\t" + index + "\\tok\\n'; else\n";
    // Git marks a refused ref with a line starting with `!`, which is preferred as the reason;
    // otherwise the last non-blank line that is not from `remote:` is used.
    s += "  l=$(printf '%s\\n' \"$o\" | grep -m1 -E '^ *! ')\n";
    s +=
        "  [ -n \"$l\" ] || l=$(printf '%s\\n' \"$o\" | grep -v '^remote:' | grep -v -E '^[[:space:]]*$' | tail -n1)\n";
    s += "  printf 'P\\t" + index + "\\t%s\\n' \"$(printf '%s' \"$l\" | sed 's/^ *//')\"\n";
    s += "fi ) | grep '^P'; fi\n";
  }
  return s;
}

std::string relation_script(std::string_view host_path, std::string_view head) {
  std::string s = "P=" + shell_quoted(host_path) + "\n" + with_realpath_prelude("P");
  s += "cd \"$P\" 2>/dev/null || exit 0\n";
  // The host can compare only commits it has, so an unknown one is answered with a marker before
  // any counting.
  s += "git cat-file -e " + shell_quoted(std::string(head) + "^{commit}") +
       " 2>/dev/null || { echo @@nomac; exit 0; }\n";
  s += "git rev-list --left-right --count " + shell_quoted(std::string(head) + "...HEAD") + "\n";
  return s;
}

// The first number counts commits only this computer has, the second those only the host has: `3
// 0` is MacAhead 3 and `0 2` is HostAhead 2. `3 2` is Diverged with n = 3, so the host's count is
// dropped. Words that are no numbers are skipped, and an empty answer is Unreadable.
HostRelation read_relation(std::string_view answer) {
  if (answer.find("@@nomac") != std::string_view::npos) return {HostRelation::NoMac, 0};
  std::vector<uint32_t> numbers;
  size_t i = 0;
  while (i < answer.size() && numbers.size() < 2) {
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
    size_t start = i;
    while (i < answer.size() && !std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
    if (i > start)
      if (auto n = parse_unsigned<uint32_t>(answer.substr(start, i - start))) numbers.push_back(*n);
  }
  if (numbers.size() < 2) return {HostRelation::Unreadable, 0};
  uint32_t mine = numbers[0], theirs = numbers[1];
  if (mine > 0 && theirs > 0) return {HostRelation::Diverged, mine};
  if (mine > 0) return {HostRelation::MacAhead, mine};
  if (theirs > 0) return {HostRelation::HostAhead, theirs};
  return {HostRelation::Same, 0};
}

std::string one_function_text() {
  // The flags given here only affect the first line, which the cut removes. The returned function
  // still reads FULL and TREES, so the script that takes it in must set them.
  std::string frame = scan_script({}, false, true, false);
  size_t from = frame.find("one() {");
  size_t to = frame.find("scan() {");
  return frame.substr(from, to - from);
}

}  // namespace ondrel
