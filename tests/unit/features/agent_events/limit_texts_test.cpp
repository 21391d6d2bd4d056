/*
 * Checks the phrase matchers for usage limits, billing and sign-in failures, and the mapping from
 * agent ids to provider names.
 */
#include "features/agent_events/limit_texts.hpp"

#include <gtest/gtest.h>

using namespace ondrel::agent_events;

TEST(LimitTexts, UsageLimitPhrasesAndResetWords) {
  // Case is ignored. "resets" counts only beside a limit, and a context or token limit is no usage
  // limit, yet "quota exceeded" still counts next to one.
  struct Case {
    const char* text;
    bool limit;
  } cases[] = {
      {"Claude usage limit reached", true},
      {"RATE LIMIT", true},
      {"Your limit resets at 5pm", true},
      {"resets tomorrow", false},
      {"context limit exceeded; resets in 2 minutes", false},
      {"token limit reached, resets at noon", false},
      {"quota exceeded, context limit", true},
      {"TOO MANY REQUESTS", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_usage_limit(c.text), c.limit) << c.text;
  // The Kelvin sign lower-cases to an ASCII k only under full Unicode rules.
  EXPECT_TRUE(match_billing("CHEC\xE2\x84\xAA your plan and billing"));
}

TEST(LimitTexts, SignInBeatsBillingAndProvidersAreExact) {
  EXPECT_EQ(match_auth_failure("Invalid API key"), "signed_out");
  EXPECT_EQ(match_auth_failure("Your credit balance is too low"), "billing");
  // Holds a phrase of each kind; the sign-in one wins.
  EXPECT_EQ(match_auth_failure("not logged in; insufficient_quota"), "signed_out");
  EXPECT_EQ(match_auth_failure(""), std::nullopt);
  EXPECT_FALSE(match_billing(""));
  EXPECT_EQ(agent_provider_name("claude"), "anthropic");
  EXPECT_EQ(agent_provider_name("gemini"), "google");
  EXPECT_EQ(agent_provider_name("codex"), "openai");
  EXPECT_EQ(agent_provider_name("copilot"), "github");
  // An id that is not known, here because of its capital letter, comes back unchanged.
  EXPECT_EQ(agent_provider_name("Claude"), "Claude");
  EXPECT_EQ(agent_provider_name(""), "");
}
