// The facts a scan script reports for each worktree of a project, how they
// are read, and the small rules that classify a worktree: protected branch
// names, where its commits go on origin, its state against origin and
// whether its uncommitted files can be adopted. "mac" in names means this
// computer, "host" the remote host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

// 1 yes, 0 no, 2 unknown (not looked at).
enum class Tri : uint8_t { No = 0, Yes = 1, Unknown = 2 };

struct WorktreeState {
  std::string root;
  std::string path;
  std::string head;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::optional<std::string> work_tree;
  std::optional<std::string> upstream_tree;
  std::optional<std::string> upstream_branch;
  std::optional<std::string> upstream_branch_head;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t unpushed = 0;
  uint32_t upstream_branch_ahead = 0;
  uint32_t upstream_branch_behind = 0;
  bool tracking = false;
  Tri dirty = Tri::Unknown;
  Tri busy = Tri::Unknown;
};

struct ScanReport {
  std::vector<WorktreeState> worktrees;
  std::vector<std::string> bad_roots;
  std::vector<std::string> fetch_failed;
};

struct FfReport {
  std::vector<size_t> done;
  std::vector<std::pair<size_t, std::string>> kept;
};

struct PushTarget {
  enum Kind { Own, Elsewhere, LocalOnly } kind = LocalOnly;
  std::string name;  // for Elsewhere
};

enum WorktreeStateCode : int {
  kAhead = 0,
  kInStep = 1,
  kBehind = 2,
  kDiverged = 3,
  kLeadOnly = 4,
  kUpstreamGone = 5,
  kDetached = 6,
  kLocalOnly = 7,
};

inline constexpr std::string_view kWorktreesUnreadable = "the worktrees could not be read";

std::expected<ScanReport, std::string> parse_scan_output(std::string_view text);
std::optional<std::string> git_object_id(std::string_view text);
FfReport parse_ff_output(std::string_view text);
bool is_protected_branch(std::string_view branch);
PushTarget push_target(const WorktreeState& w);
int worktree_state(const WorktreeState& w);
bool can_adopt(const WorktreeState& w);
// The commits a worktree has to push: against its upstream, else the branch
// it tracks, else against every origin branch.
uint32_t to_push(const WorktreeState& w);

// The last line of a text that is not blank, trimmed; empty when none.
std::string last_nonempty_line(std::string_view text);
bool contains(const std::vector<std::string>& list, std::string_view item);

}  // namespace ondrel
