#include "features/access/gateway_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "features/cloud/account_scope.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

// The helper program is named only when an executable file of that name lies
// beside the application, and then as its copy in the data folder; otherwise
// the application's own mode answers.
TEST(GatewayState, KeyCommandNamesTheHelperBesideTheApplication) {
  testing::Sandbox sb;
  const auto app = sb.write("bin/ondrel-workspace", "");
  const auto data = sb.path("data");
  const std::string refusal = " \"" + (data / "gateway-refusal.json").string() + "\"";
  const std::string mode = "\"" + app.string() + "\" gateway-key" + refusal;
  EXPECT_EQ(gateway_key_command_beside(app, data), mode);
  const auto helper = sb.write("bin/ondrel-gateway-key", "#!/bin/sh\necho key\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(gateway_key_command_beside(app, data), mode);
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  const auto copy = data / "helpers" / "ondrel-gateway-key";
  EXPECT_EQ(gateway_key_command_beside(app, data), "\"" + copy.string() + "\"" + refusal);
  EXPECT_EQ(testing::read_text(copy), "#!/bin/sh\necho key\n");
  EXPECT_EQ(testing::mode_of(copy), 0700u);
  EXPECT_EQ(testing::mode_of(data / "helpers"), 0700u);
  // A newer helper beside the application replaces the copy.
  sb.write("bin/ondrel-gateway-key", "#!/bin/sh\necho newer\n");
  EXPECT_EQ(gateway_key_command_beside(app, data), "\"" + copy.string() + "\"" + refusal);
  EXPECT_EQ(testing::read_text(copy), "#!/bin/sh\necho newer\n");
  std::filesystem::remove(helper);
  std::filesystem::create_directory(helper);  // a folder of that name is no program
  EXPECT_EQ(gateway_key_command_beside(app, data), mode);
}

TEST(GatewayState, KeyCommandRefusalsAndDecisions) {
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app", "/d"),
            "\"/opt/app/bin/app\" gateway-key \"/d/gateway-refusal.json\"");
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app", "/d$x"), "\"/opt/app/bin/app\" gateway-key");
  EXPECT_FALSE(gateway_key_command_for("/opt/$x/app", "/d"));
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/ondrel-gateway-key", "/d", true),
            "\"/opt/app/bin/ondrel-gateway-key\" \"/d/gateway-refusal.json\"");
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/ondrel-gateway-key", "", true),
            "\"/opt/app/bin/ondrel-gateway-key\"");
  auto no_state = [](uint64_t) { return std::optional<GatewayEnv>(); };
  auto state = [](uint64_t) { return std::optional<GatewayEnv>(GatewayEnv{{"ANTHROPIC_BASE_URL", "http://gw"}}); };
  auto own = [](const ClaudeGatewayDecision& d) { return std::get<OwnSubscription>(d).notice; };

  EXPECT_TRUE(std::holds_alternative<NotApplicable>(claude_gateway_decision(false, true, {}, "k", state)));
  EXPECT_EQ(own(claude_gateway_decision(true, true, {}, std::nullopt, state)),
            "Ondrel did not hand over a key for your balance, so this session uses your own subscription.\r\n");
  EXPECT_EQ(own(claude_gateway_decision(true, true, {"env.A", "apiKeyHelper"}, "k", state)),
            "Claude's own settings set env.A, apiKeyHelper, which would replace Ondrel's model gateway, so this "
            "session uses your own subscription. Remove them to use your Ondrel balance.\r\n");

  store_gateway_refusal(Json{{"state", "too_many_keys"}});
  EXPECT_EQ(own(claude_gateway_decision(true, true, {}, "k", no_state)),
            "Too many sessions on this computer use your Ondrel balance at once (end one, or try again in a few "
            "minutes), so this session uses your own subscription.\r\n");
  store_gateway_refusal(Json{{"state", "stopped"}});
  EXPECT_TRUE(std::holds_alternative<GatewayStopped>(claude_gateway_decision(true, true, {}, "k", no_state)));
  EXPECT_TRUE(std::holds_alternative<UseGateway>(claude_gateway_decision(true, true, {}, "k", state)));
  store_gateway_refusal(Json{{"state", "forbidden"}});
  reset_account_scope_for_tests();  // another account: the record is stale
  EXPECT_EQ(gateway_refusal_reason(), std::nullopt);
  EXPECT_EQ(gateway_refusal_text(),
            "Ondrel did not hand over a key for your balance, so this session uses your own subscription.\r\n");
}

}  // namespace
}  // namespace ondrel
