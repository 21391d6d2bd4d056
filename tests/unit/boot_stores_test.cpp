// The stores the interface reads at start: each answers from its file, or
// its empty answer when the file is absent or damaged.
#include <gtest/gtest.h>

#include <fstream>

#include "features/launch/agent_profiles.hpp"
#include "features/roles/avatar.hpp"
#include "features/orchestrator/orchestrator_store.hpp"
#include "features/remote_move/pending_backs.hpp"
#include "features/remote/remote_hosts.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace ondrel;

using ondrel::testing::Sandbox;

TEST(OrchestratorStore, ChecksTheLogOutline) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"events":[],"outbox":[],"receipts":{},"mine":5})", ""},
      {R"({"v":1.0,"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"({"v":"1","events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"([1])", "Unknown orchestrator log version."},
      {R"({"v":1,"outbox":[],"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":{},"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":[],"receipts":[]})", "The orchestrator log has no receipts."},
  };
  for (const auto& c : cases) {
    auto r = check_orchestrator_log(c.text);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text;
    else EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_FALSE(check_orchestrator_log("{nope").has_value());
  std::string big(kOrchestratorLogMax + 1, ' ');
  EXPECT_EQ(check_orchestrator_log(big).error(), "The orchestrator log is too large.");
}

TEST(OrchestratorStore, LoadAnswersTheTextOrNothingAndSetsADamagedFileAside) {
  Sandbox d;
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  const std::string good = "{\"v\":1, \"events\":[], \"outbox\":[], \"receipts\":{}}";
  d.write("orchestrator.json", good);
  EXPECT_EQ(load_orchestrator_log(d.root), good);  // the text exactly as stored
  d.write("orchestrator.json", "");
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  EXPECT_TRUE(fs::exists(d.root / "orchestrator.json"));
  d.write("orchestrator.json", R"({"v":2})");
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  EXPECT_FALSE(fs::exists(d.root / "orchestrator.json"));
  EXPECT_TRUE(fs::exists(d.root / "orchestrator.json.damaged"));
}

TEST(Avatar, LoadsTheStoredPictureInBase64) {
  Sandbox d;
  EXPECT_EQ(load_avatar_base64(d.root), std::nullopt);
  EXPECT_EQ(load_avatar_base64(""), std::nullopt);
  d.write("avatar.png", std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(load_avatar_base64(d.root), "iVBORw0K");
  d.write("avatar.png", "ab");
  EXPECT_EQ(load_avatar_base64(d.root), "YWI=");
}

TEST(PendingBacks, KeepsValidRecordsInFileOrder) {
  Sandbox d;
  const auto file = d.root / "cloud-moved-back.json";
  EXPECT_TRUE(load_pending_backs(file).empty());
  d.write("cloud-moved-back.json", R"([
    {"host":"box","id":"s-1","at":5,"extra":true},
    {"host":"local","id":"s-2","at":6},
    {"host":"-bad","id":"s-3","at":7},
    {"host":"box","id":"s 4","at":8},
    {"host":"box","id":"s-5","run":{"alias":"other","tmux_id":"$1","pane":10},"at":9},
    {"host":"box","id":"s-6","run":{"alias":"box","tmux_id":"$","pane":10},"at":10},
    {"host":"box","id":"s-7","run":{"alias":"box","tmux_id":"$12","pane":2}},
    {"host":"box","id":"s-8","at":41}
  ])");
  auto got = load_pending_backs(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "s-1");
  EXPECT_EQ(got[1].id, "s-7");
  EXPECT_EQ(got[1].at, 0u);
  EXPECT_EQ(got[2].id, "s-8");
  EXPECT_GE(last_back_stamp(), 41u);
}

TEST(PendingBacks, AMalformedFileGivesNoRecords) {
  Sandbox d;
  for (const char* text : {R"([{"host":"box"}])", R"([{"host":"box","id":"a","at":"5"}])", R"({"host":"box"})",
                           R"([{"host":"box","id":"a"}] x)"}) {
    d.write("cloud-moved-back.json", text);
    EXPECT_TRUE(load_pending_backs(d.root / "cloud-moved-back.json").empty()) << text;
  }
}

TEST(PendingBacks, KeepsAtMost256) {
  Sandbox d;
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += (i ? "," : "") + std::string(R"({"host":"box","id":"s)") + std::to_string(i) + "\"}";
  d.write("cloud-moved-back.json", text + "]");
  EXPECT_EQ(load_pending_backs(d.root / "cloud-moved-back.json").size(), 256u);
}

TEST(RemoteHosts, AbsentOrDamagedFileGivesTheDefaultRegistry) {
  Sandbox d;
  EXPECT_EQ(json::dump(host_registry_json(load_remote_hosts(d.root))),
            R"({"hosts":[],"default":"local","queen_remote":false})");
  d.write("remote-hosts.json", R"({"hosts":[{"alias":"a","no_proxy":"maybe"}],"default":"a"})");
  EXPECT_EQ(load_remote_hosts(d.root).hosts.size(), 0u);
}

TEST(RemoteHosts, ReadsTheFileByItsRules) {
  Sandbox d;
  d.write("remote-hosts.json", R"({"hosts":[{"alias":"build","label":"Build box"},{"alias":"gpu","no_proxy":"refuse"}],
    "default":"gpu","extra":1,"mac_agents":{"slots":0,"folders":[" /srv/lanes/ ","rel","~","~/x","/srv/lanes"]}})");
  auto r = load_remote_hosts(d.root);
  EXPECT_TRUE(r.queen_remote);  // a file without the key reads true
  EXPECT_EQ(json::dump(host_registry_json(r)),
            R"({"hosts":[{"alias":"build","label":"Build box"},{"alias":"gpu","label":"","no_proxy":"refuse"}],)"
            R"("default":"gpu","queen_remote":true,"mac_agents":{"on":false,"slots":1,"folders":["/srv/lanes","~/x"]}})");
}

TEST(RemoteHosts, AliasesFromTheSshConfig) {
  Sandbox d;
  EXPECT_TRUE(ssh_config_aliases(d.root).empty());
  d.write(".ssh/config", "# hosts\nHost build gpu-1 *.corp !skip\n  HostName 10.0.0.2\nhost=lab\nHost -bad build\nMatch all\n");
  EXPECT_EQ(ssh_config_aliases(d.root), (std::vector<std::string>{"build", "gpu-1", "lab"}));
}

TEST(AgentProfiles, TableRowsFollowTheCatalogueAndTheAcpRules) {
  auto table = agent_driver_table();
  std::vector<std::string> ids;
  for (const auto& p : table) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "copilot", "gemini", "cursor", "opencode", "goose", "qwen",
                                           "cline", "droid", "kiro", "aider"}));
  for (const auto& p : table) {
    if (p.driver != "acp") continue;
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.name, agent_program(p.id)->name);
    EXPECT_EQ(p.attach.proxy, !p.key_env.empty());
    EXPECT_EQ(p.caps.terminal, !p.launch.tui_resume.empty());
    EXPECT_TRUE(p.attach.mcp && p.attach.guide && p.caps.chat && p.caps.resume);
    EXPECT_EQ(p.caps.approvals, p.id != "qwen");
  }
  auto qwen = agent_driver_lookup("qwen");
  EXPECT_EQ(qwen->warning, "Runs tools without asking for approval");
  EXPECT_FALSE(qwen->caps.queen);
  EXPECT_EQ(agent_driver_lookup("cline")->attach.agent_hooks, "enforce");
  EXPECT_EQ(agent_driver_lookup("droid")->attach.setup_key, std::nullopt);
  EXPECT_EQ(agent_driver_lookup("codex")->launch.binary, "codex-acp");
  EXPECT_EQ(agent_driver_lookup("opencode")->key_env, (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));
  EXPECT_FALSE(agent_driver_lookup("Codex"));
  EXPECT_FALSE(agent_driver_lookup("codex-acp"));
}

TEST(AgentProfiles, JsonFormKeepsKeyOrderAndNulls) {
  auto aider = agent_profile_json(*agent_driver_lookup("aider"));
  EXPECT_EQ(json::dump(aider),
            R"({"id":"aider","name":"Aider","driver":"terminal","launch":{"binary":"aider","args":[],)"
            R"("resume_args":["--restore-chat-history"],"env":[],"model_args":[],"adapter":null,"tui_resume":[]},)"
            R"("attach":{"mcp":false,"hooks":"","proxy":false,"agent_hooks":"","setup_key":null,"guide":false},)"
            R"("caps":{"chat":false,"approvals":false,"resume":true,"terminal":true,"queen":false},)"
            R"("sign_in":[],"key_env":[],"warning":null})");
  auto claude = agent_profile_json(*agent_driver_lookup("claude"));
  EXPECT_EQ(claude["launch"]["args"], Json({"--session-id", "{id}"}));
  EXPECT_EQ(claude["sign_in"], Json({"claude", "auth", "login"}));
  EXPECT_EQ(claude["key_env"], Json({"ANTHROPIC_API_KEY"}));
}
