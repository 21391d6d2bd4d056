// Testing an MCP server as an agent program has it configured: start it (or
// reach its address), speak the opening of MCP (initialize, the initialized
// notification, tools/list page by page), and record what answered in
// tests.json. A definition from a file the person may not have written is
// run only once they approved exactly that definition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/rows.hpp"
#include "features/plugins/servers.hpp"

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

// BLAKE3 of the definition and the folder it is trusted for, in hex.
std::string definition_fingerprint(const std::string& trust_folder, const ServerRecord& record);

// What a definition the person may not have written would run (its
// arguments with secrets masked, the names of its variables and headers,
// not their values), and the fingerprint an approval names.
struct McpTestQuestion {
  std::string name;
  std::string agent;
  std::string project;
  std::string from;  // "project" or "agent"
  std::string file;
  std::string transport;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string url;
  std::vector<std::string> headers;
  std::string hash;

  static constexpr std::string_view record_name = "McpTestQuestion";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields() {
    using M = McpTestQuestion;
    return std::tuple{required("name", &M::name),       required("agent", &M::agent),
                      required("project", &M::project), required("from", &M::from),
                      required("file", &M::file),       required("transport", &M::transport),
                      required("program", &M::program), required("args", &M::args),
                      required("env", &M::env),         required("url", &M::url),
                      required("headers", &M::headers), required("hash", &M::hash)};
  }
};
struct McpTestConfirm {
  McpTestQuestion confirm;

  static constexpr std::string_view record_name = "McpTestConfirm";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("confirm", &McpTestConfirm::confirm)}; }
};
using McpTestAnswer = std::variant<McpTestResult, McpTestConfirm>;

// The question asked before an untrusted definition runs.
McpTestConfirm confirmation_answer(const ServerRecord& record, const std::string& trust_folder,
                                   const std::string& hash);

// The body of plugins_mcp_test: the test result, the confirmation question,
// or the sentence of a refusal.
std::expected<McpTestAnswer, Failure> probe_mcp_server(const ConfigPaths& paths,
                                                       const std::optional<std::filesystem::path>& cwd,
                                                       const std::string& agent, const std::string& scope,
                                                       const std::string& name,
                                                       const std::optional<std::string>& approve);

}  // namespace ondrel::plugins
