#include "features/launch/claude_launch.hpp"

#include <gtest/gtest.h>

#include "features/launch/queen_launch.hpp"
#include "support/sandbox.hpp"

namespace {

using ondrel::Json;
using ondrel::ModelSource;
using ondrel::Role;
using ondrel::SpawnRequest;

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
  SpawnRequest worker;
  worker.role = "developer";
  SpawnRequest queen_on_ondrel;
  queen_on_ondrel.queen = true;
  queen_on_ondrel.model_source = "ondrel";
  SpawnRequest queen_own;
  queen_own.queen = true;
  struct Case {
    const char* what;
    SpawnRequest request;
    std::optional<Role> role;
    std::optional<std::string> refused;
  };
  const std::string reason = "the app could not write this session's settings for your Ondrel balance";
  const Case cases[] = {
      {"no role", worker, std::nullopt, std::nullopt},
      {"own subscription", worker, role_of(ModelSource::own, "ondrel-large"), std::nullopt},
      {"model not offered", worker, role_of(std::nullopt, "sonnet"), std::nullopt},
      {"Ondrel's models only", worker, role_of(ModelSource::ondrel, ""),
       "The role \u201cDeveloper\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session (" +
           reason +
           "), so it did not start. Choose \u201cYour subscription\u201d for it under Settings \u203a Roles, or start "
           "it again when models from Ondrel are available."},
      {"an offered model", worker, role_of(std::nullopt, "ondrel-large"),
       "The role \u201cDeveloper\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session (" +
           reason +
           "), so it did not start. Choose \u201cYour subscription\u201d or one of its models for it under Settings "
           "\u203a Roles, or start it again when models from Ondrel are available."},
      {"the Orchestrator on her own model", queen_own, std::nullopt, std::nullopt},
      {"the Orchestrator on Ondrel's model", queen_on_ondrel, std::nullopt,
       "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation (" + reason +
           "), so it did not start. Choose another model for it under Settings \u203a Agents & models, or start it "
           "again when models from Ondrel are available."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ondrel::balance_settings_refusal(c.request, c.role, offers), c.refused) << c.what;
}

// A conversation whose own MCP configuration cannot be written starts on
// the application's fixed one.
TEST(ClaudeLaunch, TheOrchestratorStartsOnTheFixedConfigurationWhenHersCannotBeWritten) {
  ondrel::testing::Sandbox box;
  const auto fixed = box.root / "queen-mcp.json";
  SpawnRequest r;
  r.id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  r.queen = true;
  r.model = "opus";
  auto parts = ondrel::queen_launch_parts(fixed, r, false);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->mcp_config, fixed.string());
  EXPECT_NE(parts->agent_args.find("opus"), std::string::npos) << parts->agent_args;
}

// The Orchestrator and a stream session get the empty mode, so the plan
// never falls back to the settings' default mode; others get what the
// request or the role names.
TEST(ClaudeLaunch, PermissionModeOfTheAttachPlan) {
  Role planner = role_of(std::nullopt, "");
  planner.permission = "plan";
  struct Case {
    const char* name;
    bool queen, stream;
    std::optional<std::string> permission;
    std::optional<Role> role;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the Orchestrator", true, false, std::nullopt, std::nullopt, ""},
      {"the Orchestrator asking auto", true, false, "auto", std::nullopt, ""},
      {"a stream asking auto", false, true, "auto", planner, ""},
      {"a worker asking auto", false, false, "auto", planner, "auto"},
      {"a worker in its role's mode", false, false, std::nullopt, planner, "plan"},
      {"nothing named", false, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SpawnRequest r;
    r.queen = c.queen;
    r.stream = c.stream;
    r.permission = c.permission;
    EXPECT_EQ(ondrel::launch_permission_mode(r, c.role), c.want) << c.name;
  }
}
