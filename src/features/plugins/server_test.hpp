// Testing an MCP server as an agent program has it configured: start it (or
// reach its address), speak the opening of MCP (initialize, the initialized
// notification, tools/list page by page), and record what answered in
// tests.json. A definition from a file the person may not have written is
// run only once they approved exactly that definition.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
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
