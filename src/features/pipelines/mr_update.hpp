// Keeping an accepted request up to date with its target: the target is
// merged into the request's branch in a throwaway detached worktree, the
// "test" lines of package.json files are united when only they conflict,
// the project's derived files are regenerated, and the merge is pushed as a
// plain commit. Never forced, never rebased; hooks stay off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::pipelines {

struct Pushed {
  std::string head;
  std::vector<std::string> resolved;
};
struct Conflict {
  std::vector<std::string> files;
};
struct Retry {
  std::string reason;
};
struct Failed {
  std::string reason;
};
using UpdateOutcome = std::variant<Pushed, Conflict, Retry, Failed>;

inline constexpr std::string_view kUpkeepName = "Ondrel";
inline constexpr std::string_view kUpkeepEmail = "upkeep@ondrel.invalid";

bool branch_ok(std::string_view name);
// The first non-blank line, trimmed, at most 300 characters; "failed" when
// there is none.
std::string first_line(std::string_view text);
// Retry for passing conditions (network, locks, time-outs), else Failed.
UpdateOutcome classify_failure(const std::string& text);

// The resolved package.json text, or none when a conflict is not only in
// matching "test" lines.
std::optional<std::string> union_test_list(std::string_view text);
// The two command lists united, theirs' new commands after the last one
// both share.
std::string union_commands(std::string_view ours, std::string_view theirs);

// The upkeep on this computer. Blocking.
UpdateOutcome mr_update(const std::string& cwd, const std::string& branch, const std::string& target,
                        const std::string& sha);
// The host file service's answer to "mr_update" (one whose "ok" is true).
UpdateOutcome read_host_update_answer(const Json& answer);

}  // namespace ondrel::pipelines
