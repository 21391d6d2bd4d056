/*
 * Runs a test of one configured MCP server and stores the outcome. probe_mcp_server reads the
 * configuration afresh, picks the record, settles trust, runs the test that fits the record's
 * transport and then files the result in tests.json. The fingerprint links trust to the
 * definition: it is computed from the record just read and goes to both the trust check and the
 * question. A definition that still needs approval returns before its variables are gathered or
 * its test begins.
 */
#include "features/plugins/server_test.hpp"

#include <blake3.h>

#include <cstdio>
#include <system_error>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/plugins/http_test.hpp"
#include "features/plugins/records.hpp"
#include "features/plugins/rows.hpp"
#include "features/plugins/stdio_test.hpp"
#include "features/plugins/test_exchange.hpp"
#include "features/plugins/trust.hpp"

extern char** environ;

namespace ondrel::plugins {

namespace fs = std::filesystem;

namespace {

// The list in tests.json is cut to this length from the front, where the oldest results are.
constexpr size_t kTestsKept = 400;

// Nested arrays rather than an object keep the order and any repeated name, so both count in the
// fingerprint.
Json pairs_json(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
  return out;
}

// The login shell's variables are used instead of this process's own, not merged with them;
// environ is read only when login_shell_env gives nothing.
VarMap test_variables(const ServerRecord& record) {
  VarMap vars;
  if (LoginEnv login = login_shell_env()) {
    vars = *login;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Only the first = splits, so "A=b=c" gives the name A and the value "b=c"; an entry without
      // one is skipped.
      if (auto eq = entry.find('='); eq != std::string_view::npos)
        vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  if (record.plugin_root) vars["CLAUDE_PLUGIN_ROOT"] = *record.plugin_root;
  return vars;
}

// Never fails: a missing, unlisted or unresolvable project folder falls back to the home folder.
fs::path working_folder(const ConfigPaths& paths, const std::optional<fs::path>& cwd) {
  if (cwd) {
    std::error_code ec;
    if (fs::is_directory(*cwd, ec) && check_project_folder(paths.workspace_file, *cwd)) {
      fs::path canonical = fs::canonical(*cwd, ec);
      if (!ec) return canonical;
    }
  }
  return paths.home;
}

// The first match wins, so an entry from an agent's file is found before a turned-off one of the
// same name, which read_mcp_servers appends later. The pointer is good only while the vector stays
// unchanged.
const ServerRecord* find_tested_server(const std::vector<ServerRecord>& servers, const std::string& agent,
                                       const std::string& scope, const std::string& name) {
  for (const auto& s : servers)
    if (s.agent == agent && s.scope == scope && s.name == name) return &s;
  return nullptr;
}

}  // namespace

// The fields are hashed by position in one array, so reordering or adding one changes every
// fingerprint and earlier approvals stop matching. The enabled state and the file are left out;
// changing them alone asks nothing new.
std::string definition_fingerprint(const std::string& trust_folder, const ServerRecord& record) {
  const auto& spec = record.spec;
  Json doc = Json::array({trust_folder, record.agent, record.scope, record.name, spec.transport, spec.command,
                          spec.args, spec.url, pairs_json(spec.env), pairs_json(spec.headers)});
  // The replace handler matters because the default one throws on text that is not valid UTF-8.
  const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, text.data(), text.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  std::string hex;
  char two[3];
  for (unsigned char b : out) {
    // Each byte takes exactly two digits, 0x0a becoming "0a", so 32 bytes give 64 characters.
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

McpTestConfirm confirmation_answer(const ServerRecord& record, const std::string& trust_folder,
                                   const std::string& hash) {
  const auto& spec = record.spec;
  std::string program = spec.command.find("://") != std::string::npos ? display_url(spec.command)
                                                                      : tilde_display(spec.command);
  auto names = [](const Pairs& pairs) {
    std::vector<std::string> out;
    for (const auto& [name, value] : pairs) out.push_back(name);
    return out;
  };
  // The inner braces fill McpTestQuestion by position. Most of its fields are strings, so a
  // swapped pair would still compile.
  return {{record.name, record.agent, tilde_display(trust_folder), record.scope == "project" ? "project" : "agent",
           record.file, spec.transport, program, mask_args(spec.args), names(spec.env), display_url(spec.url),
           names(spec.headers), hash}};
}

std::expected<McpTestAnswer, Failure> probe_mcp_server(const ConfigPaths& paths, const std::optional<fs::path>& cwd,
                                                       const std::string& agent, const std::string& scope,
                                                       const std::string& name,
                                                       const std::optional<std::string>& approve) {
  // 1. A project server needs its project.
  if (scope == "local" || scope == "project") {
    if (!cwd) return std::unexpected(std::string("Pick a project for a project server."));
    if (!check_project_folder(paths.workspace_file, *cwd))
      return std::unexpected(tilde_display(*cwd) + " is not one of your projects; add it as a project first.");
  }
  // 2–4. The definition as the configuration has it now.
  McpServerView view = read_mcp_servers(paths, cwd, agent == "app");
  // The record points into view.servers, so view has to live until the end of the function.
  const ServerRecord* found = find_tested_server(view.servers, agent, scope, name);
  if (!found) return std::unexpected(name + " is not configured any more.");
  const ServerRecord& record = *found;
  if (record.scope == "roles")
    return std::unexpected(
        name + " gets its own address in each Claude Code session with cloud tools, so it is not tested here.");
  // 5–6. Trust for a definition the person may not have written.
  std::optional<std::string> trust_folder;
  // A project server is trusted for its project folder, and other servers of agents besides claude
  // and app for the home folder. A claude server of user scope gets no folder and so no question.
  if (cwd && scope == "project") trust_folder = folder_text(*cwd);
  else if (agent != "claude" && agent != "app") trust_folder = folder_text(paths.home);
  if (trust_folder) {
    const std::string hash = definition_fingerprint(*trust_folder, record);
    auto trusted = TRY(check_trust(paths.records_dir, *trust_folder, hash, approve));
    if (!trusted) return confirmation_answer(record, *trust_folder, hash);
  }
  // 7–9. The test itself, over the server's transport.
  const VarMap vars = test_variables(record);
  Json result;
  if (record.spec.transport == "stdio") result = run_stdio_test(record, working_folder(paths, cwd), vars);
  else if (record.spec.transport == "sse") result = probe_sse_server(record, vars);
  else result = run_http_test(record, vars);
  // 10. Kept as the server's last result.
  {
    // The lock spans reading, changing and writing, or two tests ending together could lose a
    // result. It is taken after the test, so a slow server does not hold it.
    std::lock_guard lock(plugins_lock());
    const fs::path file = paths.records_dir / "tests.json";
    const std::string key = server_record_key(agent, scope, cwd, name);
    // Dropping the old record before appending leaves one per server and keeps the newest last.
    auto list = drop_records(read_record_list(file), key);
    list.push_back(Json{{"key", key}, {"result", result}});
    // With 401 records, the first one is erased.
    if (list.size() > kTestsKept) list.erase(list.begin(), list.end() - kTestsKept);
    TRY(write_record_list(file, list));
  }
  return read_record<McpTestResult>(result);
}

}  // namespace ondrel::plugins
