// Adding one MCP server to an agent program's own file, in that agent's
// shape, after checking the form the page sends. A failure about one field
// begins with that field's name and ": ", which the page relies on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/servers.hpp"

namespace ondrel::plugins {

bool is_server_url(std::string_view url);

// The `spec` the page sends, read leniently (a wrong type reads as empty).
ServerSpec read_add_spec(const Json& spec);

// The entry in the agent's own JSON shape.
Json json_entry_for(std::string_view agent, const ServerSpec& spec);

std::expected<void, std::string> add_server(const ConfigPaths& paths,
                                            const std::optional<std::filesystem::path>& project,
                                            const std::string& agent, const std::string& scope, std::string name,
                                            const Json& spec);

}  // namespace ondrel::plugins
