// One common definition of an MCP server from each agent program's own
// entry shape, and the reader that gathers every server of the eleven
// places, the installed Claude Code plugins, the servers the manager turned
// off and the application's own. Reading writes nothing and never fails as
// a whole: a file that does not read becomes a problem entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/server_definition.hpp"

namespace ondrel::plugins {

struct ServerRecord {
  std::string agent;
  std::string scope;
  std::string name;
  std::string file;
  ServerSpec spec;
  std::optional<std::string> lock;
  std::optional<std::string> plugin_root;
  std::optional<std::string> plugin;
  std::optional<std::vector<std::string>> roles;
  bool enabled = true;
  bool editable = false;
};

ServerSpec spec_from_json_entry(std::string_view agent, const Json& entry);

// The application's own MCP server programs, each found afresh.
struct AppServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};
std::vector<AppServer> app_mcp_servers();

// The ids of the roles whose sessions get the application's tools server
// (their `cloud` setting), in the roles registry's order.
std::vector<std::string> roles_using_cloud_server(const std::filesystem::path& app_data);

struct McpServerView {
  std::vector<ServerRecord> servers;
  Json problems = Json::array();
};

McpServerView read_mcp_servers(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project,
                               bool include_app);

}  // namespace ondrel::plugins
