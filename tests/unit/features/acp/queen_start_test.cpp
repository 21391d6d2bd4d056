// The Orchestrator started on an ACP agent (the scripted test agent): her
// folder, her MCP server through this executable's `mcp` mode, her brief in
// front of the first prompt only, her own tools allowed at once and her
// folder's commands checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/login_env.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/model_access.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/acp_session.hpp"
#include "features/acp/agent_start.hpp"
#include "features/acp/queen_rules.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/agents/session_commands.hpp"
#include "features/keyring/secret_service.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/terminals/service.hpp"
#include "support/eventually.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::acp {
namespace {

using ondrel::testing::Sandbox;

// The scripted agent installed as "gemini", her folder and her rules, and
// the events of her conversations. One for the suite: her folder is set
// once in a process.
struct QueenOnAcp {
  QueenOnAcp() {
    const std::string agent = std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/acp/agent.mjs";
    box.write("bin/gemini", "#!/bin/sh\nexec node '" + agent + "' \"$ACP_SCENARIO\"\n");
    std::filesystem::permissions(box.path("bin/gemini"), std::filesystem::perms::owner_all);
    box.write(".bash_profile", "export PATH='" + box.path("bin").string() + "':\"$PATH\"\n");
    box.set_env("HOME", box.root.string());
    box.set_env("SHELL", "/bin/bash");
    box.set_env("ACP_SCENARIO", box.path("scenario.json").string());
    box.set_env("ACP_LOG", box.path("agent.log").string());
    reset_login_env_cache();
    data = box.mkdir("data");
    folder = box.mkdir("data/queen");
    EXPECT_TRUE(queen_mcp_config(data / "queen-mcp.json", 4000, "hooktoken"));
    clear_launch_context();  // one an earlier test of this process set
    set_launch_context(QueenLaunchContext{folder.string(), (data / "queen-mcp.json").string(), "HER BRIEF"});
    set_queen_rules(QueenRules{&queen_acp_permission,
                               [](const std::string& s) { return queen_agent_lookup(s).has_value(); },
                               &queen_command_check});
    register_agent_driver(std::make_shared<AcpDriver>());
    set_acp_event_sink([seen = seen](std::string_view, const Json& p) {
      std::lock_guard lk(seen->mu);
      seen->types.push_back(p["event"].value("type", ""));
      seen->cv.notify_all();
    });
  }
  ~QueenOnAcp() {
    set_acp_event_sink({});
    set_queen_rules({});
    clear_launch_context();
    reset_login_env_cache();
  }
  void play(const std::string& scenario) {
    box.write("scenario.json", scenario);
    std::filesystem::remove(box.path("agent.log"));
    std::lock_guard lk(seen->mu);
    seen->types.clear();
  }
  bool wait_for(const std::string& type, int n) {
    std::unique_lock lk(seen->mu);
    return seen->cv.wait_for(lk, std::chrono::seconds(90),
                             [&] { return std::count(seen->types.begin(), seen->types.end(), type) >= n; });
  }
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> types;
  };
  Sandbox box;
  std::filesystem::path data, folder;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Whether a thread of an agent session ("acp-…") still runs in this process.
bool acp_threads_run() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("acp-")) return true;
  }
  return false;
}

class AcpQueenStart : public ::testing::Test {
 protected:
  // An agent that ends by itself tells its end from its reader thread,
  // which then still unwinds; the suite's world (and the process) must not
  // go away under it.
  void TearDown() override {
    ondrel::testing::eventually([] { return !acp_threads_run(); }, std::chrono::seconds(10));
  }
  static void SetUpTestSuite() { world = new QueenOnAcp(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static QueenOnAcp* world;
};
QueenOnAcp* AcpQueenStart::world = nullptr;

TEST_F(AcpQueenStart, HerFolderToolsBriefAndRules) {
  TerminalService terminals;
  // Turn one asks about one of her tools and runs `git init` in her folder;
  // turn two is plain.
  QueenOnAcp& q = *world;
  q.play(R"j({"turns":[
    {"permission":{"toolCall":{"toolCallId":"t1","title":"cloud_overview (cloud MCP server)","kind":"read"},
                   "options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},
                              {"optionId":"no","name":"Reject","kind":"reject_once"}]},
     "requests":[{"method":"terminal/create","params":{"command":"git","args":["init"]}}]},
    {}]})j");
  auto& box = q.box;
  const auto& data = q.data;
  const auto& folder = q.folder;
  auto wait_turns = [&](int n) { return q.wait_for("turn_end", n); };

  const std::string id = "c0ffee-0001";
  AgentStartArgs a{.id = id,
                   .agent = "gemini",
                   .cwd = box.mkdir("project").string(),
                   .prompt = " Hello\n",
                   .person = true,
                   .queen = true,
                   .queen_ask = true,
                   .role = "developer"};
  auto started = agent_start(terminals, box.root, a);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait_turns(1));
  auto entry = queen_agent_lookup(id);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->ask_first);
  EXPECT_FALSE(entry->brief_pending);
  ASSERT_TRUE(prompt_agent_session(id, "Second", {}));
  ASSERT_TRUE(wait_turns(2));

  std::vector<Json> log;
  {
    std::istringstream in(box.read("agent.log"));
    std::string line;
    while (std::getline(in, line)) log.push_back(Json::parse(line));
  }
  std::vector<std::string> prompts;
  Json servers, answer, terminal_error;
  std::string cwd;
  for (const auto& e : log) {
    if (e.contains("in") && e["in"].value("method", "") == "session/prompt")
      prompts.push_back(e["in"]["params"]["prompt"][0]["text"]);
    if (e.contains("in") && e["in"].value("method", "") == "session/new") {
      servers = e["in"]["params"]["mcpServers"];
      cwd = e["in"]["params"]["cwd"];
    }
    if (e.contains("answer")) answer = e["answer"];
    if (e.contains("client_error")) terminal_error = e["client_error"];
  }
  EXPECT_EQ(cwd, folder.string());
  // Her tools come through this executable's `mcp` mode with her own file,
  // after the companion's server; the role sent for her is not hers.
  ASSERT_GE(servers.size(), 2u) << servers.dump();
  EXPECT_EQ(servers[0].value("name", ""), "ondrel");
  EXPECT_EQ(servers[1].value("name", ""), "cloud");
  EXPECT_NE(servers[0]["env"].dump().find("\"queen\""), std::string::npos) << servers[0].dump();
  EXPECT_EQ(servers[0]["env"].dump().find("developer"), std::string::npos) << servers[0].dump();
  bool cloud = false;
  for (const auto& s : servers)
    if (s.value("name", "") == "cloud") {
      cloud = true;
      EXPECT_EQ(s["args"].dump(),
                Json::array({"mcp", "--config", (data / ("queen-mcp-" + id + ".json")).string()}).dump());
    }
  EXPECT_TRUE(cloud) << servers.dump();
  EXPECT_TRUE(std::filesystem::exists(data / ("queen-mcp-" + id + ".json")));
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].starts_with("<cloud-brief>\nHER BRIEF\n\nYou run on Gemini CLI")) << prompts[0];
  // Her message goes behind it as it was sent.
  EXPECT_TRUE(prompts[0].ends_with("</cloud-brief>\n\n Hello\n")) << prompts[0];
  EXPECT_EQ(prompts[1], "Second");
  EXPECT_EQ(answer["outcome"]["optionId"], "yes") << answer.dump();
  EXPECT_NE(terminal_error.value("message", "").find("no git repository there"), std::string::npos)
      << terminal_error.dump();

  stop_agent_session(terminals, id);
  EXPECT_FALSE(queen_agent_lookup(id));
}

// A provider key that helper sessions of her agent may use is not hers:
// her agent signs in with its own login.
TEST_F(AcpQueenStart, HerAgentGetsNoProviderKey) {
  using namespace std::chrono_literals;
  if (!ondrel::testing::private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  ondrel::testing::eventually([] { return keyring::store(kKeyringService, "google", "gm-key-12345678").has_value(); },
                              60s, 100ms);
  TerminalService terminals;
  QueenOnAcp& q = *world;
  ModelAccessStore store;
  store.keys = {"google"};
  store.map = {{"gemini", "google"}};
  store.helpers = {"gemini"};
  ASSERT_TRUE(save_model_access(model_access_path(q.box.root), store));
  struct Case {
    const char* id;
    bool queen;
    bool keyed;
  } cases[] = {{"c0ffee-0004", false, true}, {"c0ffee-0005", true, false}};
  for (const auto& c : cases) {
    q.play(R"({"turns":[]})");
    AgentStartArgs a{.id = c.id, .agent = "gemini", .cwd = q.box.mkdir(c.id).string(), .queen = c.queen};
    auto started = agent_start(terminals, q.box.root, a);
    ASSERT_TRUE(started.has_value()) << c.id << ": " << started.error();
    auto access = cached_agent_access(c.id);
    EXPECT_EQ(access ? access->provider : "", c.keyed ? "google" : "") << c.id;
    stop_agent_session(terminals, c.id);
  }
  std::filesystem::remove(model_access_path(q.box.root));
}

TEST_F(AcpQueenStart, AnAgentThatEndsByItselfEndsHerRegistrationOnly) {
  TerminalService terminals;
  QueenOnAcp& q = *world;
  q.play(R"({"turns":[{"exit":0}]})");
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> sessions;
  };
  auto ended = std::make_shared<Ended>();
  set_queen_session_listener([ended](const std::string& s, QueenSessionEvent e, bool queen) {
    if (e != QueenSessionEvent::ended || !queen) return;
    std::lock_guard lk(ended->mu);
    ended->sessions.push_back(s);
    ended->cv.notify_all();
  });
  set_session_ended_hook(&queen_agent_ended);
  const std::string id = "c0ffee-0002";
  // A tool call of hers that waits for the person.
  GateQuestion gate = open_gate_question(id);
  AgentStartArgs a{.id = id,
                   .agent = "gemini",
                   .cwd = q.box.mkdir("project2").string(),
                   .prompt = "Hello",
                   .person = true,
                   .queen = true,
                   .queen_ask = true};
  // The first prompt may fail with the agent's end; the end is what counts.
  auto started = agent_start(terminals, q.box.root, a);
  ASSERT_TRUE(q.wait_for("exit", 1)) << (started ? started->dump() : started.error());
  {
    std::unique_lock lk(ended->mu);
    ASSERT_TRUE(ended->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !ended->sessions.empty(); }));
    EXPECT_EQ(ended->sessions, std::vector<std::string>{id});
  }
  // She is still a Rovur conversation of this app, and her question still waits.
  EXPECT_TRUE(queen_agent_lookup(id));
  EXPECT_EQ(queen_gate_ids_of(id), std::vector<std::string>{gate.id});
  // The stop ends both.
  stop_agent_session(terminals, id);
  EXPECT_FALSE(queen_agent_lookup(id));
  ASSERT_EQ(gate.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(gate.answer.get());
  set_session_ended_hook({});
  set_queen_session_listener({});
}

}  // namespace
}  // namespace ondrel::acp
