// Helpers on the name/value lists and JSON records that features build:
// environment and header filters, list markers, the application's own MCP
// servers as plug-in entries, and the version line of a program's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Without TERM, COLORTERM and TERM_PROGRAM (exact names).
NameValues strip_terminal_env(const NameValues& env);
// Without the lead header "x-cloud-lead" (any letter case).
NameValues strip_lead_header(const NameValues& headers);
// Whether a pair is named exactly ONDREL_WS_BUILD.
bool env_has_ws_build(const NameValues& env);
// Objects whose "p" string is one of `paths` get "u": true.
std::vector<Json> mark_listed_entries(std::vector<Json> values, const std::vector<std::string>& paths);

struct AppMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  NameValues env;
};
// One plug-in list entry per server (every member but "test").
std::vector<Json> app_server_entries(const std::vector<AppMcpServer>& servers);

// The first line naming "claude code" (any letter case), trimmed.
std::optional<std::string> mentions_claude_code(std::string_view output);

}  // namespace ondrel
