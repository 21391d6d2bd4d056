// The companion tool's hooks in a Claude session's settings: the governor
// hook set that the companion's own set-up writes for Claude (carried in the
// program), the narrowing of it to what the person's own hooks leave out,
// the rights hook, the labels the notes use, and the merge of hook groups
// and permission rules into a settings object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/attach/settings_scan.hpp"

namespace ondrel {

// One hook group for one Claude event.
struct HookPair {
  std::string event;
  Json group;  // {"hooks": [...], "matcher": ...}
  bool operator==(const HookPair&) const = default;
};
using HookList = std::vector<HookPair>;

// The document "fixtures/ondrel-claude-governor-mcp.json", parsed once.
const Json& governor_fixture();

// The governor hook set with each "ondrel " command pointed at the
// companion path (shell-quoted), in document order.
HookList governor_hook_pairs(std::string_view ondrel_path);

// The text as it is when it is made of ASCII letters, digits and
// "+-./:@_" (or empty); else in single quotes, each inner ' as '\''.
std::string shell_word(std::string_view text);

// "hook govern" for "/usr/bin/ondrel hook govern"; none for commands that
// do not run the companion's hook subcommand.
std::optional<std::string> companion_hook_subcommand(std::string_view command);

// Drops or narrows the pairs whose tools the person's hooks (the scan's
// map from "<event> <kind>" to tool patterns) already cover.
HookList narrow_covered_hook_entries(const HookList& pairs, const std::map<std::string, std::set<std::string>>& hooks);
// Only the pairs whose first command is "hook observe" or "hook rewrite-enforce".
HookList keep_observe_and_enforce_entries(const HookList& pairs);

// "PreToolUse Bash|Read (rewrite-enforce)", or "SessionStart (govern)" for a
// pair that matches every tool.
std::string hook_entry_label(const HookPair& pair);
std::string join_entry_labels(const HookList& pairs);

// ("PreToolUse", the companion's "hook rights" on edits and Bash).
HookPair rights_hook_pair(std::string_view companion_word);

struct HookSetAdditions {
  HookList hooks;
  bool allow_ctx_tools = false;
  bool allow_server = false;  // read only with allow_ctx_tools
  bool deny_native_search = false;
};

// The settings with the groups appended under their events and the allow
// and deny rules added once each; parts of an unexpected shape are left as
// they are.
Json merge_hooks_and_permissions(Json settings, const HookSetAdditions& additions);

}  // namespace ondrel
