// The endpoints against clients no one here wrote: the official MCP
// TypeScript SDK (tests/mcp, installed by scripts/setup.sh) over HTTP and
// through the `mcp` bridge, the MCP Inspector's command line over HTTP, and
// the real Claude Code against the scripted model, each calling a read-only
// tool whose answer comes from the page. The SDK asks for its newest protocol
// version, which the endpoint answers as asked.
#include <gtest/gtest.h>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/queen/endpoint.hpp"
#include "support/claude_rig.hpp"
#include "support/queen_page.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// One value goes three ways: the receiver starts with it, the endpoint file carries it and the URL
// ends in it. Whether a client comes by the URL or by the file, it presents what the receiver was
// given.
const std::string kPeerAgent(32, 'c');
const std::filesystem::path kSource = ONDREL_TEST_SOURCE_DIR;
const std::filesystem::path kBuild = ONDREL_TEST_BINARY_DIR;

// The application's endpoint, its files under `xdg` as XDG_DATA_HOME, and
// a page that answers cloud_status.
struct App {
  App() {
    // Port 0 has the system pick a free port, so the endpoint file and the URL can only be made
    // after the start, from receiver->port().
    HookReceiver::Options o{.port = 0};
    // The callback holds `this` and reads `app` and `options` when a request comes, so an App must
    // stay where it was built for as long as the receiver runs.
    o.mcp = [this](std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, options); };
    receiver = *HookReceiver::start(app, kPeerAgent, std::string(32, 'a'), std::move(o));
    data = box.root / "xdg" / std::string(kAppIdentifier);
    std::filesystem::create_directories(data);
    // The bridge is never handed the URL in these tests. It gets XDG_DATA_HOME, and this file
    // below that folder is what tells it the port and the agent value.
    EXPECT_TRUE(write_agent_endpoint(data, receiver->port(), kPeerAgent));
    // Any tool but cloud_status gets an error, so the team Blue sentence in a client's output
    // shows that the right tool name reached the page.
    app.answer = [](const Json& p) -> std::optional<PageReply> {
      if (p["tool"] == "cloud_status") return PageReply{Json("Ondrel is connected; team Blue."), std::nullopt};
      return PageReply{Json(nullptr), std::string("not here")};
    };
  }
  // Stopped before the members go, since the receiver's callback uses `app` and `options` through
  // this object.
  ~App() { receiver->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(receiver->port()) + "/agent/" + kPeerAgent; }

  Sandbox box;
  std::filesystem::path data;
  McpEndpointOptions options;
  AnsweringApp app;
  std::shared_ptr<HookReceiver> receiver;
};

bool sdk_installed() { return std::filesystem::exists(kSource / "tests/mcp/node_modules/@modelcontextprotocol/sdk"); }

// `where` is the URL for "http" and the program's path for "stdio". The client prints one JSON
// value, which is parsed from its trimmed output. A failed run is recorded but does not end the
// test here: if nothing parses, the caller gets an object with "error", which
// expect_sdk_saw_the_app stops at.
Json run_sdk_client(const App& app, const std::string& kind, const std::string& where) {
  auto cmd = process::Command::argv("node", {(kSource / "tests/mcp/client.mjs").string(), kind, where, "cloud_status"});
  cmd.env("XDG_DATA_HOME", (app.box.root / "xdg").string());
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(120)});
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  auto seen = json::parse(r ? text::trim(r->out) : "");
  return seen ? *seen : Json{{"error", "no output"}};
}

// ASSERT_FALSE needs a function returning void and leaves only this one, so the calling test still
// goes on to its own checks after a failure here.
void expect_sdk_saw_the_app(const Json& seen) {
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["server"]["name"], "cloud");
  EXPECT_EQ(seen["tools"].size(), 40u);
  EXPECT_EQ(seen["readOnly"].size(), 14u);
  EXPECT_EQ(seen["call"]["content"][0]["text"], "Ondrel is connected; team Blue.");
  // A result may leave isError out or set it to false, and both pass. The key is looked for first
  // because `seen` is const, and a const Json must not be indexed by a key it lacks.
  EXPECT_FALSE(seen["call"].contains("isError") && seen["call"]["isError"] == true);
  EXPECT_EQ(seen["ping"], true);
  EXPECT_EQ(seen["protocol"], "2025-11-25");
}

// Checked by the test itself, since sdk_installed() looks only for the SDK's folder and says
// nothing about the Inspector.
const std::filesystem::path kInspector = kSource /
                                         "tests/mcp/node_modules/@modelcontextprotocol/inspector-cli/build/index.js";

// The Inspector's answer to one method, as JSON.
Json run_inspector(const App& app, std::vector<std::string> args) {
  // The script and the URL must come before the caller's options, hence the insertion at the
  // front: {"--method", "tools/list"} runs as node index.js, the URL, --transport http --method
  // tools/list.
  args.insert(args.begin(), {kInspector.string(), app.url(), "--transport", "http"});
  auto cmd = process::Command::argv("node", args);
  cmd.in(kInspector.parent_path().string());  // it finds its package.json from there
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(120)});
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  auto seen = json::parse(r ? text::trim(r->out) : "");
  return seen ? *seen : Json{{"error", "no output"}};
}

}  // namespace

TEST(McpPeers, TheOfficialSdkUsesTheEndpointOverHttp) {
  if (!sdk_installed()) GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup.sh installs it)";
  App app;
  expect_sdk_saw_the_app(run_sdk_client(app, "http", app.url()));
  auto calls = events_named(app.app, "queen-tool");
  // The client also listed the tools and pinged, yet one event is expected: those two are answered
  // without the page, and only the tool call reaches it.
  ASSERT_EQ(calls.size(), 1u);
  // The caller is the node process: an outside agent, its process found.
  EXPECT_EQ(calls[0]["verified"]["kind"], "external");
  EXPECT_TRUE(calls[0]["verified"]["pid"].is_number());
}

TEST(McpPeers, TheInspectorListsAndCallsOverHttp) {
  if (!std::filesystem::exists(kInspector))
    GTEST_SKIP() << "the MCP Inspector is not installed (scripts/setup.sh installs it)";
  App app;
  Json listed = run_inspector(app, {"--method", "tools/list"});
  ASSERT_TRUE(listed.contains("tools")) << listed.dump();
  EXPECT_EQ(listed["tools"].size(), 40u);
  Json called = run_inspector(app, {"--method", "tools/call", "--tool-name", "cloud_status"});
  EXPECT_EQ(called["content"][0]["text"], "Ondrel is connected; team Blue.") << called.dump();
  // Two Inspector runs, one event: the listing leaves no trace at the page.
  EXPECT_EQ(events_named(app.app, "queen-tool").size(), 1u);
}

TEST(McpPeers, TheOfficialSdkUsesTheStdioBridge) {
  if (!sdk_installed()) GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup.sh installs it)";
  App app;
  expect_sdk_saw_the_app(run_sdk_client(app, "stdio", (kBuild / "ondrel-workspace").string()));
  EXPECT_EQ(events_named(app.app, "queen-tool").size(), 1u);
}

TEST(McpPeers, ClaudeCodeCallsAReadOnlyToolOverHttpAndThroughTheBridge) {
  Sandbox box;
  auto project = box.mkdir("project");
  // The model's first turn calls the same tool through both servers at once, and its second ends
  // the run with the text checked on standard output. The middle part of each tool name, "cloud"
  // or "bridge", has to equal a server's key in the config below.
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), R"([
    {"tool_use": [{"name": "mcp__cloud__cloud_status", "input": {}},
                  {"name": "mcp__bridge__cloud_status", "input": {}}]},
    {"text": "Status reported."}])");
  App app;
  // Both entries lead to the same App, one by its URL and one by starting the bridge. The bridge's
  // entry names XDG_DATA_HOME itself because the command below starts from a cleared environment.
  Json config{{"mcpServers",
               {{"cloud", {{"type", "http"}, {"url", app.url()}}},
                {"bridge",
                 {{"command", (kBuild / "ondrel-workspace").string()},
                  {"args", Json::array({"mcp"})},
                  {"env", {{"XDG_DATA_HOME", (app.box.root / "xdg").string()}}}}}}}};
  write_text(box.root / "mcp.json", config.dump());

  // A -p run has nobody to approve a tool, so both names are allowed beforehand.
  // --strict-mcp-config keeps servers configured elsewhere on the machine out of the run.
  auto cmd = process::Command::argv(
      "/bin/bash",
      {"-l", "-c",
       "claude -p 'What is the status?' --mcp-config " + process::shell_quote((box.root / "mcp.json").string()) +
           " --strict-mcp-config --allowedTools mcp__cloud__cloud_status,mcp__bridge__cloud_status"});
  // Nothing of the developer's own environment gets in. HOME points to the rig, so the login shell
  // reads its profile there and the transcripts searched below are written there.
  cmd.clear_env = true;
  cmd.env("HOME", rig->home().string()).env("PATH", "/usr/bin:/bin").env("CLAUDE_CODE_MAX_RETRIES", "1");
  cmd.in(project.string());
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(180)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->err;
  EXPECT_EQ(r->out, "Status reported.\n");

  auto calls = events_named(app.app, "queen-tool");
  // One call for each route. The bridge gains its caller nothing: both calls count as external.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c["verified"]["kind"], "external");

  // The answers went back to the model as the tools' results, and the
  // transcript keeps them.
  auto log = read_text(rig->log());
  EXPECT_NE(log.find("Ondrel is connected; team Blue."), std::string::npos);
  std::string transcript;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig->home() / ".claude" / "projects"))
    if (e.path().extension() == ".jsonl") transcript += read_text(e.path());
  // The second search starts one past the first hit, or it would find the same place again. The
  // sentence has to stand there at least twice, as two calls were answered.
  size_t first = transcript.find("Ondrel is connected; team Blue.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(transcript.find("Ondrel is connected; team Blue.", first + 1), std::string::npos);
  EXPECT_NE(transcript.find("tool_result"), std::string::npos);
}
