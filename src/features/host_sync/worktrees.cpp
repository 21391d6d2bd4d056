/*
 * Turns the tab-separated text of the scan and fast-forward scripts into records, and derives from
 * a worktree's record where its branch is pushed, how many commits wait and which state it is in.
 * The parsers drop rows they cannot read, while a scan without its end marker is refused whole.
 * The derivations keep no state and build on one another: the push target rests on the branch name
 * rules, and the worktree state on the push target.
 */
#include "features/host_sync/worktrees.hpp"

#include <algorithm>
#include <array>

#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

// The last permitted field keeps the rest of the line, tabs included: with a limit of 3, "X, 2, a,
// b" split at tabs gives "X", "2" and "a", tab, "b" as one. There is always at least one field, so
// callers may read f[0] even on an empty line.
std::vector<std::string_view> split_tabs(std::string_view line, size_t max_fields = SIZE_MAX) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() + 1 < max_fields) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

// The lines of a text, cut at line feeds and nothing else: a carriage
// return stays, since a file name the scripts print may end in one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The <= yields a last empty line after a closing line feed, and one empty line for empty text;
  // the parsers match no row on it.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Also takes off the carriage return that split_lines leaves. The casts are needed because isspace
// is undefined for negative char values.
std::string_view trim_field(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unreadable count becomes 0, so it cannot be told apart from a real zero.
uint32_t count_field(std::string_view s) { return parse_unsigned<uint32_t>(trim_field(s)).value_or(0); }

// Anything but an exact "1" or "0" is Unknown, which fails tests for Yes and for No alike; callers
// that require No therefore hold back.
Tri tri_field(std::string_view s) {
  if (s == "1") return Tri::Yes;
  if (s == "0") return Tri::No;
  return Tri::Unknown;
}

std::optional<std::string> name_field(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

// Accepts full ids only, 40 hex digits or more, so the 64 digits of a SHA-256 id pass while a
// shortened id or an empty field gives null.
std::optional<std::string> git_object_id(std::string_view text) {
  if (text.size() < 40) return std::nullopt;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(text);
}

std::expected<ScanReport, std::string> parse_scan_output(std::string_view text) {
  bool ended = false;
  auto lines = split_lines(text);
  for (auto line : lines)
    if (line == "@@end") ended = true;
  // The marker is looked for before any row is read: output cut off halfway would otherwise pass
  // for a complete scan with fewer worktrees.
  if (!ended) return std::unexpected(std::string(kWorktreesUnreadable));
  ScanReport report;
  for (auto line : lines) {
    auto f = split_tabs(line);
    if (f[0] == "F" && f.size() >= 2) {
      report.fetch_failed.emplace_back(f[1]);
    } else if (f[0] == "R" && f.size() >= 3) {
      if (f[2] != "ok") report.bad_roots.emplace_back(f[1]);
    } else if (f[0] == "W" && f.size() >= 12) {
      auto head = git_object_id(f[4]);
      // A row without a readable head is dropped, since `head` is not optional and the comparisons
      // rest on it.
      if (!head) continue;
      WorktreeState w;
      w.root = std::string(f[1]);
      w.path = std::string(f[2]);
      w.branch = name_field(f[3]);
      w.head = *head;
      // Null here means the branch has no upstream commit, which push_target, to_push and
      // worktree_state all branch on.
      w.upstream = git_object_id(f[5]);
      w.ahead = count_field(f[6]);
      w.behind = count_field(f[7]);
      w.dirty = tri_field(f[8]);
      w.busy = tri_field(f[9]);
      w.work_tree = git_object_id(f[10]);
      w.upstream_tree = git_object_id(trim_field(f[11]));
      // Columns past the twelfth are optional; a shorter row leaves these members at their
      // defaults.
      if (f.size() > 12) w.unpushed = count_field(f[12]);
      if (f.size() > 13) w.tracking = trim_field(f[13]) == "1";
      if (f.size() > 14) w.upstream_branch = name_field(trim_field(f[14]));
      if (f.size() > 15) w.upstream_branch_head = git_object_id(trim_field(f[15]));
      if (f.size() > 16) w.upstream_branch_ahead = count_field(f[16]);
      if (f.size() > 17) w.upstream_branch_behind = count_field(f[17]);
      report.worktrees.push_back(std::move(w));
    }
  }
  return report;
}

FfReport parse_ff_output(std::string_view text) {
  FfReport report;
  for (auto line : split_lines(text)) {
    // Three fields at most, so a file name containing tabs stays whole. The index is not checked
    // against a range here; the caller knows its list.
    auto f = split_tabs(line, 3);
    if (f.size() < 2) continue;
    auto index = parse_unsigned<size_t>(trim_field(f[1]));
    if (!index) continue;
    if (f[0] == "K") report.done.push_back(*index);
    else if (f[0] == "X") report.kept.emplace_back(*index, f.size() > 2 ? std::string(f[2]) : std::string());
  }
  return report;
}

// Ignores case, so "Main" is protected too. The prefixes need their separator: "release-2" and
// "hotfix/x" match, plain "release" does not.
bool is_protected_branch(std::string_view branch) {
  std::string low(branch);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array kNames = {"dev",    "main",    "prod",    "trunk",    "master",
                                        "stable", "develop", "staging", "gh-pages", "production"};
  for (auto n : kNames)
    if (low == n) return true;
  return low.starts_with("release/") || low.starts_with("release-") || low.starts_with("hotfix/");
}

namespace {

// A conventional work-branch name ("feat/login", "fix/crash-12"): pushed to
// its own name even before it has an upstream.
bool conventional_branch(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  static constexpr std::array kPrefixes = {"ci",    "fix",   "ops",   "feat",   "docs",   "perf",    "test",
                                           "chore", "build", "style", "design", "revert", "release", "refactor"};
  std::string_view prefix = name.substr(0, slash), rest = name.substr(slash + 1);
  if (std::find(kPrefixes.begin(), kPrefixes.end(), prefix) == kPrefixes.end()) return false;
  if (rest.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t next = rest.find('/', start);
    std::string_view piece = rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Refuses empty path pieces, as in "feat//x" or "feat/x/".
    if (piece.empty()) return false;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (rest.size() >= 6 && name.ends_with("-merge")) return false;
  // Looks at what follows the first dash only: "feat/login-12345" is refused for its five digits,
  // while "fix/crash-12" and "fix/a-b-12345" pass.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view after = rest.substr(dash + 1);
    bool digits = after.size() >= 5 &&
                  std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return false;
  }
  return true;
}

}  // namespace

// The first rule that fits wins. A local "login" that follows "feat/login" goes Elsewhere. One
// that follows "main" must not be pushed there, so it falls through to the later rules, where
// "feat/login" gets its own name by convention and a bare "login" without an upstream commit stays
// LocalOnly.
PushTarget push_target(const WorktreeState& w) {
  std::string branch = w.branch.value_or("");
  if (w.upstream_branch && w.branch && *w.upstream_branch == *w.branch) return {PushTarget::Own, {}};
  if (w.upstream_branch && !w.upstream_branch->empty() && !is_protected_branch(*w.upstream_branch))
    return {PushTarget::Elsewhere, *w.upstream_branch};
  if (conventional_branch(branch)) return {PushTarget::Own, {}};
  if (w.upstream) return {PushTarget::Own, {}};
  if (is_protected_branch(branch)) return {PushTarget::Own, {}};
  return {PushTarget::LocalOnly, {}};
}

// Takes the count that belongs to the best reference known: with an upstream, ahead 0 and unpushed
// 4 gives 0, as the upstream already has the commits.
uint32_t to_push(const WorktreeState& w) {
  if (w.upstream) return w.ahead;
  if (w.upstream_branch_head) return w.upstream_branch_ahead;
  return w.unpushed;
}

int worktree_state(const WorktreeState& w) {
  if (!w.branch) return kDetached;
  bool protected_branch = is_protected_branch(*w.branch);
  auto target = push_target(w);
  switch (target.kind) {
    case PushTarget::Own:
      if (!w.upstream) {
        // Tested before `tracking`, so a branch whose upstream is missing but which has nothing
        // unpushed counts as in step.
        if (w.unpushed == 0) return kInStep;
        if (w.tracking) return kUpstreamGone;
        return protected_branch ? kLeadOnly : kAhead;
      }
      // Comes before the protected test, so main merely 2 behind is kBehind. With 1 commit ahead
      // it is kLeadOnly, even when it is behind as well.
      if (w.ahead == 0) return w.behind > 0 ? kBehind : kInStep;
      if (protected_branch) return kLeadOnly;
      return w.behind > 0 ? kDiverged : kAhead;
    case PushTarget::Elsewhere:
      if (!w.upstream_branch_head) return w.unpushed > 0 ? kUpstreamGone : kInStep;
      if (w.upstream_branch_ahead > 0) return w.upstream_branch_behind > 0 ? kDiverged : kAhead;
      return w.upstream_branch_behind > 0 ? kBehind : kInStep;
    case PushTarget::LocalOnly: return to_push(w) > 0 ? kLocalOnly : kInStep;
  }
  return kInStep;
}

// Equal tree ids mean the uncommitted files are exactly what origin has committed, and ahead 0
// means there are no local commits to lose. An Unknown busy state is a refusal.
bool can_adopt(const WorktreeState& w) {
  return w.branch && w.upstream && w.dirty == Tri::Yes && w.busy == Tri::No && w.ahead == 0 && w.behind > 0 &&
         w.work_tree && w.upstream_tree && *w.work_tree == *w.upstream_tree;
}

// Returns the line trimmed, or an empty string when there is nothing but white space.
std::string last_nonempty_line(std::string_view text) {
  std::string found;
  for (auto line : lines_of(text)) {
    auto t = trim_field(line);
    if (!t.empty()) found = std::string(t);
  }
  return found;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace ondrel
