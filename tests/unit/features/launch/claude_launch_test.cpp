#include "features/launch/claude_launch.hpp"

#include <gtest/gtest.h>

#include "features/launch/queen_launch.hpp"
#include "support/sandbox.hpp"

namespace {

using ondrel::ClaudeStart;
using ondrel::Json;
using ondrel::ModelSource;
using ondrel::OrchestratorStart;
using ondrel::Role;

Json catalog_offering(const std::string& model) {
  Json entry = {
      {"id", model}, {"status", "available"}, {"hosts", Json::array({{{"provider", "p"}, {"host_country", "de"}}})}};
  return {{"ok", true},
          {"offered", true},
          {"verified", true},
          {"subscription", true},
          {"document", {{"schema", "ondrel.cloud.model-catalog/v1"}, {"models", Json::array({entry})}}}};
}

Role role_of(std::optional<ModelSource> source, std::string model) {
  Role r;
  r.id = "developer";
  r.name = "Developer";
  r.source = source;
  r.model = std::move(model);
  return r;
}

}  // namespace

// Settings for the balance that could not be written send the session to
// the person's own subscription unless it may run only on Ondrel's models.
TEST(ClaudeLaunch, BalanceSettingsFallBackUnlessTheModelMustComeFromOndrel) {
  const Json offers = catalog_offering("ondrel-large");
  struct Case {
    const char* what;
    std::optional<Role> role;
    std::optional<std::string> refused;
  };
  const std::string reason = "The app could not write this session's settings for your Ondrel balance";
  const Case cases[] = {
      {"no role", std::nullopt, std::nullopt},
      {"own subscription", role_of(ModelSource::own, "ondrel-large"), std::nullopt},
      {"model not offered", role_of(std::nullopt, "sonnet"), std::nullopt},
      {"Ondrel's models only", role_of(ModelSource::ondrel, ""),
       "The role \u201cDeveloper\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session (" +
           reason +
           "), so it did not start. Choose \u201cYour subscription\u201d for it under Settings \u203a Roles, or start "
           "it again when models from Ondrel are available."},
      {"an offered model", role_of(std::nullopt, "ondrel-large"),
       "The role \u201cDeveloper\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session (" +
           reason +
           "), so it did not start. Choose \u201cYour subscription\u201d or one of its models for it under Settings "
           "\u203a Roles, or start it again when models from Ondrel are available."},
  };
  for (const auto& c : cases) EXPECT_EQ(ondrel::balance_settings_refusal(c.role, offers), c.refused) << c.what;

  OrchestratorStart her;
  EXPECT_EQ(ondrel::balance_settings_refusal(her), std::nullopt) << "the Orchestrator on her own model";
  her.model_source = "ondrel";
  EXPECT_EQ(ondrel::balance_settings_refusal(her),
            "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation (" +
                reason +
                "), so it did not start. Choose another model for it under Settings \u203a Agents & models, or start "
                "it again when models from Ondrel are available.");
}

// A worker put on the person's own subscription by model access is refused
// when its role's model must come from Ondrel, with the reason of the note
// that came with it; without a note, without a reason.
TEST(ClaudeLaunch, OwnSubscriptionRefusesARoleOnOndrelModels) {
  const Json offers = catalog_offering("ondrel-large");
  const std::vector<std::string> note = {
      "Ondrel models are not available for Claude Code yet, so this session uses your own subscription.\r\n"};
  const std::string head =
      "The role \u201cDeveloper\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session";
  const std::string tail = " under Settings \u203a Roles, or start it again when models from Ondrel are available.";
  struct Case {
    const char* what;
    std::optional<Role> role;
    std::vector<std::string> notes;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"no role", std::nullopt, note, std::nullopt},
      {"own subscription", role_of(ModelSource::own, "ondrel-large"), note, std::nullopt},
      {"model not offered", role_of(std::nullopt, "sonnet"), {}, std::nullopt},
      {"Ondrel's models, no note",
       role_of(ModelSource::ondrel, ""),
       {},
       head + ", so it did not start. Choose \u201cYour subscription\u201d for it" + tail},
      {"an offered model with a note", role_of(std::nullopt, "ondrel-large"), note,
       head +
           " (Ondrel models are not available for Claude Code yet), so it did not start. Choose \u201cYour "
           "subscription\u201d or one of its models for it" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(ondrel::own_subscription_refusal(c.role, offers, c.notes), c.refused) << c.what;
}

// A conversation whose own MCP configuration cannot be written starts on
// the application's fixed one.
TEST(ClaudeLaunch, TheOrchestratorStartsOnTheFixedConfigurationWhenHersCannotBeWritten) {
  ondrel::testing::Sandbox box;
  const auto fixed = box.root / "queen-mcp.json";
  OrchestratorStart her;
  her.claude.id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  her.claude.model = "opus";
  auto parts = ondrel::queen_launch_parts(fixed, her, false);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->mcp_config, fixed.string());
  EXPECT_NE(parts->agent_args.find("opus"), std::string::npos) << parts->agent_args;
  EXPECT_EQ(parts->agent_args.find("--strict-mcp-config"), std::string::npos) << parts->agent_args;
  // With the attach plan's own MCP configuration, hers alone are loaded.
  auto strict = ondrel::queen_launch_parts(fixed, her, false, true);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(strict->agent_args.rfind(" --strict-mcp-config", 0), 0u) << strict->agent_args;
  // A key that is no conversation id names no file of its own: she starts
  // on the fixed configuration.
  her.claude.id = "rovur-1";
  auto fallback = ondrel::queen_launch_parts(fixed, her, false);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->mcp_config, fixed.string());
}

// The Orchestrator and a stream session get the empty mode, so the plan
// never falls back to the settings' default mode; others get what the
// request or the role names.
TEST(ClaudeLaunch, PermissionModeOfTheAttachPlan) {
  Role planner = role_of(std::nullopt, "");
  planner.permission = "plan";
  struct Case {
    const char* name;
    bool stream;
    std::optional<std::string> permission;
    std::optional<Role> role;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a stream asking auto", true, "auto", planner, ""},
      {"a worker asking auto", false, "auto", planner, "auto"},
      {"a worker in its role's mode", false, std::nullopt, planner, "plan"},
      {"nothing named", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ClaudeStart s;
    s.claude.stream = c.stream;
    s.worker.permission = c.permission;
    EXPECT_EQ(ondrel::launch_permission_mode(s, c.role), c.want) << c.name;
  }
  // Hers is always the empty mode.
  EXPECT_EQ(ondrel::launch_permission_mode(OrchestratorStart{}), "") << "the Orchestrator";
}
