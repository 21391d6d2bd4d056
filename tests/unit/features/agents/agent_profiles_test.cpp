/*
 * Checks the table of agent profiles, the lookup by id and the JSON form of a profile. The loop
 * tests rules that the acp rows share, and single lookups then pin the exceptions.
 */
#include "features/agents/agent_profiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondrel;

TEST(AgentProfiles, TableRowsFollowTheCatalogueAndTheAcpRules) {
  auto table = agent_driver_table();
  std::vector<std::string> ids;
  for (const auto& p : table) ids.push_back(p.id);
  // Compared as a list, so the order of the rows is fixed along with their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "copilot", "gemini", "cursor", "opencode", "goose",
                                           "qwen", "cline", "droid", "kiro", "aider"}));
  for (const auto& p : table) {
    if (p.driver != "acp") continue;
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.name, agent_program(p.id)->name);
    // These two lines tie flags to data: an acp agent has a proxy exactly when it names key
    // variables, and a terminal exactly when it has resume arguments for one. A new row must keep
    // both in step.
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
  EXPECT_EQ(agent_driver_lookup("opencode")->key_env,
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));
  // The lookup takes the exact id only; codex-acp is the program codex launches, not an id.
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
  // The {id} placeholder is still unfilled in the JSON form.
  EXPECT_EQ(claude["launch"]["args"], Json({"--session-id", "{id}"}));
  EXPECT_EQ(claude["sign_in"], Json({"claude", "auth", "login"}));
  EXPECT_EQ(claude["key_env"], Json({"ANTHROPIC_API_KEY"}));
}
