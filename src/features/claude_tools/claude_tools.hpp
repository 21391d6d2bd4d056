// The tools an installed Claude Code knows, as its own check of deny rules
// finds them: a role's deny rule in the arguments that names a tool it
// does not know is left out, so the session starts without
// "Deny rule … matches no tool"; rules for the tools it knows are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::claude_tools {

// The tool names of Claude Code's own that the application's deny rules
// name (asked about in one run with the rules of a launch).
const std::vector<std::string>& app_rule_tools();

// The tool a rule names: the text before "(", trimmed ("Bash(rm:*)" → "Bash").
std::string_view rule_tool(std::string_view rule);

// The names that the deny-rule warnings of a Claude Code debug log call
// unknown ("Permission deny rule "X" matches no known tool").
std::set<std::string> unknown_in_debug_log(std::string_view log);

// The rules whose tool is not among `unknown`, in their order.
std::vector<std::string> known_rules(const std::vector<std::string>& rules, const std::set<std::string>& unknown);

// What the Claude Code program at `program` was found not to know is kept
// in `store` (a small JSON file in the data folder), one entry per program
// path with the file's size and change time: a new version of the program
// at the same path is asked again, and so is every program once the file
// is damaged (it is set aside) or cannot be read.

// The tools among `tools` that the program does not know: those the store
// lacks are asked of it in one run without a conversation (no model
// request, no settings files, hooks or MCP servers of the person's) with
// the tools as deny rules and its debug log read, and the answer is kept.
// Empty when the program cannot be asked, so every rule is then kept.
// Blocking (a few hundred milliseconds when the program is asked).
std::set<std::string> unknown_tools(const std::filesystem::path& store, const std::string& program,
                                    const std::vector<std::string>& tools);

// For a session's start, which must not wait for the program's run: the
// learned answer, or, while it is not learned, no tool at all (every deny
// rule kept, the warning of Claude Code's about an unknown one included)
// and the program asked on a thread of its own, one run at a time per
// program file.
std::set<std::string> unknown_tools_for_start(const std::filesystem::path& store, const std::string& program,
                                              const std::vector<std::string>& tools);

}  // namespace ondrel::claude_tools
