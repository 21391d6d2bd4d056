// The tools an installed Claude Code knows, as its own check of deny rules
// finds them: a deny rule (in the arguments or a session's settings) that
// names a tool it does not know is left out, so the session starts without
// "Deny rule … matches no tool"; rules for the tools it knows are kept.
#pragma once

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
// The same for a comma-separated list, joined again with ",".
std::string known_rule_list(std::string_view rules, const std::set<std::string>& unknown);

// The tools among `tools` that the Claude Code program at `program` does
// not know: it is started once without a conversation (no model request,
// no settings files, hooks or MCP servers of the person's) with the tools
// as deny rules, and its debug log read. Each program file (its path,
// size and change time) is asked once per tool in this run. Empty when the
// program cannot be asked, so every rule is then kept. Blocking.
std::set<std::string> unknown_tools(const std::string& program, const std::vector<std::string>& tools);

}  // namespace ondrel::claude_tools
