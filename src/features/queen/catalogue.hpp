// The forty tools the application offers over MCP, the same for every
// caller: who may run which is decided at call time by the tool gate.
#pragma once

#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// The catalogue: name, description, inputSchema and, on the fourteen tools
// that only read, annotations {"readOnlyHint": true}; in its fixed order.
Json queen_mcp_tools();
bool catalogue_has_tool(const Json& catalogue, std::string_view name);

}  // namespace ondrel
