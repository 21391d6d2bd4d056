// The `mcp` mode: an MCP server on standard input and output that forwards
// every line, unchanged, to the running application's agent endpoint and
// prints what the application answers. It answers on its own only when the
// application cannot be reached.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// The path after the first "--config" that has one.
std::optional<std::filesystem::path> mcp_config_argument(const std::vector<std::string>& args);

// The request id of a line: the member "id" of an object (any JSON value),
// else none. A broken line (one that does not parse) is searched for a
// plain top-level id all the same, so its sender still gets its error.
std::optional<Json> request_id_of(std::string_view line, bool broken);

// {"jsonrpc":"2.0","id":...,"error":{"code":-32000,"message":...}}; a line
// that cannot be read as JSON gets -32700.
std::string mcp_mode_error_line(const Json& id, std::string_view error, int code = -32000);

// The whole run over the given streams; `data` is where agent-endpoint.json
// lies when no configuration file is named. Always 0.
int mcp_mode_run(const std::vector<std::string>& args, const std::filesystem::path& data, std::FILE* in,
                 std::FILE* out);

}  // namespace ondrel
