// What a test of an MCP server says and makes over every transport: the
// opening of MCP (initialize, the initialized notification, tools/list page
// by page), the test result recorded from what answered, and the filling of
// the variable references in a definition.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::plugins {

using VarMap = std::map<std::string, std::string>;
using TestClock = std::chrono::steady_clock;
// The tool names gathered, or the failure sentence.
using TestOutcome = std::expected<std::vector<std::string>, std::string>;
// One request and its answer (the object whose id is `id`), or a failure.
using RequestFn = std::function<std::expected<Json, std::string>(const Json& request, uint64_t id)>;

Json initialize_request();
inline constexpr std::string_view kInitializedNote = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The initialize answer's result.serverInfo; null when absent.
Json server_info_of(const Json& answer);

// None when the answer has no "error" member; else its message or its JSON.
std::optional<std::string> jsonrpc_error_text(const Json& answer);

// tools/list page by page (at most 20 pages, ids 2 to 21).
TestOutcome list_tool_names(const RequestFn& request);

// `server_info`: none when no initialize answer was read; else the answer's
// result.serverInfo (null when absent).
Json build_test_result(TestClock::time_point start, const std::optional<Json>& server_info, const TestOutcome& outcome);

// Fills $NAME, ${NAME} and ${NAME:-default} from the map; every other "$"
// stays as written.
std::string fill_references(std::string_view text, const VarMap& vars);

}  // namespace ondrel::plugins
