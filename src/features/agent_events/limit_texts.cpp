/*
 * Sorts free error text by searching it for fixed phrases. Each text test lowers its input with
 * unicode_lower and hands it to contains_any, so a phrase added to a table must be in lower case
 * or it will not match. The tests overlap on purpose of order, not of content: callers that need
 * one answer must choose which test to ask first.
 */
#include "features/agent_events/limit_texts.hpp"

#include <array>

#include "base/unicode_case.hpp"

namespace ondrel::agent_events {

namespace {

constexpr std::array<std::string_view, 10> kLimitPhrases{"usage limit",        "rate limit",
                                                         "rate_limit",         "subscription limit",
                                                         "hit your limit",     "limit will reset",
                                                         "quota exceeded",     "exceeded your current quota",
                                                         "resource_exhausted", "too many requests"};
// Weak signs that prove nothing alone; match_usage_limit also wants the word "limit" beside them.
constexpr std::array<std::string_view, 4> kResetWords{"resets ", "resets at", "resets in", "reset at "};
constexpr std::array<std::string_view, 7> kBillingPhrases{"billing_error",
                                                          "credit balance is too low",
                                                          "credit balance too low",
                                                          "not available on your plan",
                                                          "does not have access to claude",
                                                          "check your plan and billing",
                                                          "insufficient_quota"};
// Matched anywhere in the text, so a short or common phrase added here would turn unrelated errors
// into sign-in problems.
constexpr std::array<std::string_view, 14> kSignInPhrases{
    "authentication_failed",   "authentication_error", "authentication required", "invalid api key",
    "invalid x-api-key",       "invalid_api_key",      "incorrect api key",       "run /login",
    "not logged in",           "not signed in",        "please log in",           "please sign in",
    "oauth token has expired", "oauth token revoked"};

// The size is a template parameter so that tables of different lengths share one search.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// A phrase from the first table decides at once, even if the text also names a token limit.
// Otherwise a reset word and "limit" must both appear: "5-hour limit reached, resets 3pm" passes,
// while "Context limit reached, resets at 3pm" does not.
bool match_usage_limit(std::string_view text) {
  std::string t = text::unicode_lower(text);
  if (contains_any(t, kLimitPhrases)) return true;
  if (!contains_any(t, kResetWords)) return false;
  if (t.find("limit") == std::string::npos) return false;
  // A context or token limit is the size of a conversation, not a quota.
  return t.find("context limit") == std::string::npos && t.find("token limit") == std::string::npos;
}

bool match_billing(std::string_view text) { return contains_any(text::unicode_lower(text), kBillingPhrases); }

// Sign-in phrases are tried first, so "Invalid API key, check your plan and billing" gives
// "signed_out" and not "billing".
std::optional<std::string> match_auth_failure(std::string_view text) {
  std::string t = text::unicode_lower(text);
  if (contains_any(t, kSignInPhrases)) return "signed_out";
  if (contains_any(t, kBillingPhrases)) return "billing";
  return std::nullopt;
}

// Ids are compared exactly, with case: "Claude" would come back unchanged.
std::string agent_provider_name(std::string_view agent_id) {
  if (agent_id == "claude") return "anthropic";
  if (agent_id == "gemini") return "google";
  if (agent_id == "codex") return "openai";
  if (agent_id == "copilot") return "github";
  return std::string(agent_id);
}

}  // namespace ondrel::agent_events
