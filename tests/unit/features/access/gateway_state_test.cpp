/*
 * Checks the choice between the model gateway and the user's own subscription, and the command
 * handed over as key helper. The decision takes the state read, and in one case the clock, as
 * callables, so the tests need neither a cloud nor real waiting. Stored refusals outlast the call
 * that stores them, so the steps of the second test build on one another up to the account reset.
 */
#include "features/access/gateway_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "features/cloud/account_scope.hpp"

namespace ondrel {
namespace {

// The running executable's own gateway-key mode, whatever lies beside it.
TEST(GatewayState, KeyCommandNamesTheRunningExecutablesMode) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto command = gateway_key_command();
  ASSERT_TRUE(command);
  // Compares the start alone, since a refusal path follows when a usable data folder is set.
  EXPECT_TRUE(command->starts_with("\"" + exe + "\" gateway-key")) << *command;
}

TEST(GatewayState, KeyCommandRefusalsAndDecisions) {
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app", "/d"),
            "\"/opt/app/bin/app\" gateway-key \"/d/gateway-refusal.json\"");
  // A shell expands a dollar sign even inside double quotes. In the data folder it costs just the
  // refusal path; in the program's own path it leaves no command at all.
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app", "/d$x"), "\"/opt/app/bin/app\" gateway-key");
  EXPECT_FALSE(gateway_key_command_for("/opt/$x/app", "/d"));
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app", ""), "\"/opt/app/bin/app\" gateway-key");
  auto no_state = [] { return std::optional<GatewayAccess>(); };
  auto state = [] { return std::optional<GatewayAccess>(GatewayAccess{"https://gw", std::nullopt}); };
  // std::get throws for any other alternative, so each use also checks that the own subscription
  // was chosen.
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
  // The stopped refusal is still stored, yet access from the read wins.
  EXPECT_TRUE(std::holds_alternative<UseGateway>(claude_gateway_decision(true, true, {}, "k", state)));
  store_gateway_refusal(Json{{"state", "forbidden"}});

  // The key helper's lifetime counts from when the read ended: a read that
  // took 20 s leaves a key of 30 minutes 28 minutes of use.
  for (int64_t read_takes : {0, 20'000'000}) {
    int64_t clock = 1'800'000'000'000'000;
    // With a read of 20 s the expiry lies 1820 s after the start. Counting from there would give
    // 1700000 ms instead of 1680000.
    const int64_t expires = clock + read_takes + 1'800'000'000;
    auto slow = [&] {
      clock += read_takes;
      return std::optional<GatewayAccess>(GatewayAccess{"https://gw", expires});
    };
    auto d = claude_gateway_decision(true, true, {}, "k", slow, [&] { return clock; });
    ASSERT_TRUE(std::holds_alternative<UseGateway>(d));
    EXPECT_EQ(std::get<UseGateway>(d).env.back(),
              std::make_pair(std::string("CLAUDE_CODE_API_KEY_HELPER_TTL_MS"), std::string("1680000")))
        << read_takes;
  }
  reset_account_scope_for_tests();  // another account: the record is stale
  EXPECT_EQ(gateway_refusal_reason(), std::nullopt);
  // Without a valid reason the text falls back to the sentence used for a missing helper command.
  EXPECT_EQ(gateway_refusal_text(),
            "Ondrel did not hand over a key for your balance, so this session uses your own subscription.\r\n");
}

}  // namespace
}  // namespace ondrel
