// The text tests that tell a reached usage limit, a billing problem or a
// lost sign-in apart in an agent's free-text error, and the provider name
// that limit and access events carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::agent_events {

// True when the text reads as a reached usage or rate limit.
bool match_usage_limit(std::string_view text);
// True when the text reads as a billing problem.
bool match_billing(std::string_view text);
// "signed_out" for a lost or missing sign-in, else "billing" for a billing
// problem, else none. A text with both reads as a sign-in problem.
std::optional<std::string> match_auth_failure(std::string_view text);
// "anthropic" for "claude", "google", "openai", "github" for their agents;
// any other id is its own provider name.
std::string agent_provider_name(std::string_view agent_id);

}  // namespace ondrel::agent_events
