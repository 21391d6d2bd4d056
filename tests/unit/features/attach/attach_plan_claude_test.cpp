// The real Claude Code started with an attach plan's files: it loads the
// companion's MCP server from the MCP configuration and runs the companion
// hooks from the settings file. A stand-in companion answers MCP on
// standard input and output and logs each hook it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/process.hpp"
#include "features/attach/attach_commands_logic.hpp"
#include "features/attach/attach_plan.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

// Called with hook as its first argument, the script writes its arguments to hooks.log in its own
// folder and ends with 0. Otherwise it answers one JSON message per line. Messages without an id
// are notifications and get no answer. The client's own protocol version is sent back, so the two
// agree whichever version it asks for. Each answer is flushed, since Python holds back output to a
// pipe and the client would wait.
constexpr const char* kStandInCompanion = R"(#!/usr/bin/env python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1 and sys.argv[1] == "hook":
    with open(os.path.join(here, "hooks.log"), "a") as log:
        log.write(" ".join(sys.argv[1:]) + "\n")
    sys.exit(0)
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    if msg.get("method") == "initialize":
        result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "ondrel", "version": "3.12.17"}}
    elif msg.get("method") == "tools/list":
        result = {"tools": []}
    else:
        result = {}
    print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}), flush=True)
)";

// The environment is emptied and only HOME and PATH are set, so variables of the account running
// the tests do not reach claude. With -l, bash reads the login files, those under the rig's home
// included, before it runs the line.
process::Command login_claude(const ClaudeRig& rig, const std::string& line, const std::filesystem::path& folder) {
  auto cmd = process::Command::argv("/bin/bash", {"-l", "-c", line});
  cmd.clear_env = true;
  cmd.env("HOME", rig.home().string()).env("PATH", "/usr/bin:/bin").in(folder.string());
  return cmd;
}

TEST(AttachPlanClaude, RealClaudeLoadsThePlansServerAndRunsItsHooks) {
  Sandbox box;
  auto project = box.mkdir("my project");
  box.mkdir("my project/.git");
  auto companion = box.write("companion bin/ondrel", kStandInCompanion);
  ::chmod(companion.c_str(), 0755);
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), R"([{"text": "Done."}])");

  ClaudeAttachInput in;
  in.base_settings = box.mkdir("data") / "claude-hooks.json";
  in.session_id = "s-real";
  in.folder = project.string();
  in.mode = AttachMode::Hybrid;
  in.companion = companion.string();  // a blank in the path: the commands quote it
  auto plan = plan_claude_attach(in);
  ASSERT_FALSE(plan.settings_path.empty()) << plan.plan.hooks.why;
  ASSERT_TRUE(plan.mcp_config_path);

  // The whole line passes through bash, so both paths are quoted. The stream-json format prints
  // one JSON object per line, which the loop below relies on.
  std::string line = "claude -p 'Say something.' --output-format stream-json --verbose --settings " +
                     process::shell_quote(plan.settings_path.string()) + " --mcp-config " +
                     process::shell_quote(plan.mcp_config_path->string());
  auto r = process::run(login_claude(*rig, line, project), {.time_limit = std::chrono::seconds(90)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->err;

  std::optional<Json> init;
  // A last line without a newline ends at the end of the text; start then moves past the size and
  // the loop stops. Lines that are not JSON are passed over.
  for (size_t start = 0; start < r->out.size();) {
    size_t end = r->out.find('\n', start);
    if (end == std::string::npos) end = r->out.size();
    auto msg = json::parse(std::string_view(r->out).substr(start, end - start));
    if (msg && msg->value("type", "") == "system" && msg->value("subtype", "") == "init") init = *msg;
    start = end + 1;
  }
  ASSERT_TRUE(init) << r->out.substr(0, 2000);
  // Being listed is not enough: the flag turns true only when the server's status is connected.
  bool listed = false;
  for (const auto& server : (*init)["mcp_servers"])
    if (server.value("name", "") == "ondrel") listed = server.value("status", "") == "connected";
  EXPECT_TRUE(listed) << (*init)["mcp_servers"].dump();

  // The script logs beside itself, so the log is looked for in the companion's folder and not in
  // the project.
  auto hooks = read_text(companion.parent_path() / "hooks.log");
  EXPECT_NE(hooks.find("hook govern"), std::string::npos) << "SessionStart runs the governor: " << hooks;
}

TEST(AttachPlanClaude, ClaudeVersionOfTheRealProgram) {
  Sandbox box;
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), R"([])");
  // The result goes in unopened, so a start that failed or ran out of time shows up as the error
  // printed below.
  auto line = claude_version_line(
      process::run_with_timeout(login_claude(*rig, "claude --version", box.root), std::chrono::seconds(20)));
  ASSERT_TRUE(line) << line.error();
  EXPECT_NE(line->find("Claude Code"), std::string::npos) << *line;
}

}  // namespace
}  // namespace ondrel::testing
