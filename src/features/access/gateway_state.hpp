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
#include "features/access/cloud_answers.hpp"
#include "features/access/gateway_key.hpp"

namespace ondrel {

using GatewayEnv = std::vector<std::pair<std::string, std::string>>;

struct GatewayAccess {
  std::string base_url;
  std::optional<int64_t> expires_at_us;
};

// ANTHROPIC_BASE_URL, empty ANTHROPIC_AUTH_TOKEN and ANTHROPIC_API_KEY, and
// CLAUDE_CODE_API_KEY_HELPER_TTL_MS: two minutes before the key expires, at
// least one minute and at most an hour; 58 minutes when the expiry is not
// known.
GatewayEnv gateway_env(const GatewayAccess& access, int64_t now_us);

// The "apiKeyHelper" command line for `executable`: its gateway-key mode,
// naming gateway-refusal.json of the data folder when one is given and its
// path fits the command; none when the executable's path would break the
// double-quoted command.
std::optional<std::string> gateway_key_command_for(const std::string& executable,
                                                   const std::filesystem::path& data_dir);
// The same for the running executable and the gateway's data folder.
std::optional<std::string> gateway_key_command();

// The gateway slot: the last answer and key of the connected account. An
// entry of another account generation is never used.
// Stores {"state": S} as the answer, keeping a key of the current account.
void record_gateway_state(const std::optional<std::string>& state);
// Stores the record as the answer, keeping a key of the current account.
void store_gateway_refusal(const Json& record);
// The recorded state of the current account.
std::optional<std::string> gateway_refusal_reason();
// The slot's key while more than two minutes from its expiry.
std::optional<GatewayKey> cached_gateway_key(int64_t now_us);
// Keeps a fresh answer asked for under generation `asked_under`; answers
// false (and keeps only the current account's entry) when the account
// changed meanwhile.
bool store_fresh_gateway_answer(uint64_t asked_under, const ParsedGatewayAnswer& fresh, int64_t now_us);
// Registered with the account scope: empties the slot of the ended account
// and removes the refusal file.
void reset_gateway_for_account(uint64_t ended);
void clear_gateway_slot_for_tests();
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

// The model-access feature's reader of the gateway access for a session,
// or none when no key can be handed over now. It may block for a while.
using GatewayStateReader = std::function<std::optional<GatewayAccess>()>;

// The session's variables are worked out for the time `now_us` gives once
// the read has ended, so the key helper's lifetime counts from the start.
ClaudeGatewayDecision claude_gateway_decision(bool uses_gateway, bool serves_claude,
                                              const std::vector<std::string>& overriding_settings,
                                              const std::optional<std::string>& key_command,
                                              const GatewayStateReader& read_state,
                                              const std::function<int64_t()>& now_us = wall_clock_us);

}  // namespace ondrel
