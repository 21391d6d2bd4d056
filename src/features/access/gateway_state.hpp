// Why the companion tool's model gateway cannot serve a new Claude Code
// session, in the program's words, and the decision for one new session:
// the gateway, the person's own subscription with a note, or no start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

using GatewayEnv = std::vector<std::pair<std::string, std::string>>;

// The "apiKeyHelper" command line for `executable` (none when its path would
// break the double-quoted command). It names gateway-refusal.json of the
// data folder when one is given and its path fits the command.
std::optional<std::string> gateway_key_command_for(const std::string& executable,
                                                   const std::filesystem::path& data_dir);
std::optional<std::string> gateway_key_command(const std::filesystem::path& data_dir);

// The refusal record of the model-access feature, stamped with the account
// generation at which it was stored.
void store_gateway_refusal(const Json& record);
std::optional<std::string> gateway_refusal_reason();
std::string gateway_refusal_message(const std::optional<std::string>& reason);
std::string gateway_refusal_text();

struct NotApplicable {};
struct UseGateway {
  GatewayEnv env;
};
struct OwnSubscription {
  std::string notice;
};
struct GatewayStopped {
  std::string message;
};
using ClaudeGatewayDecision = std::variant<NotApplicable, UseGateway, OwnSubscription, GatewayStopped>;

// The model-access feature's reader of the gateway state: the variables for
// a session on the gateway (given the time in microseconds), or none when no
// key can be handed over now.
using GatewayStateReader = std::function<std::optional<GatewayEnv>(uint64_t now_us)>;

ClaudeGatewayDecision claude_gateway_decision(bool uses_gateway, bool serves_claude,
                                              const std::vector<std::string>& overriding_settings,
                                              const std::optional<std::string>& key_command,
                                              const GatewayStateReader& read_state);

}  // namespace ondrel
