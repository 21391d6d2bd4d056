/*
 * Pins that expand_model_placeholder replaces {model} even twice within one argument, and that
 * claude_agent_flag returns the value it is given.
 */
#include "features/launch/profiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondrel;

TEST(LaunchProfiles, PlaceholdersAndFlag) {
  EXPECT_EQ(expand_model_placeholder({"--model", "{model}", "{model}-{model}"}, "opus"),
            (std::vector<std::string>{"--model", "opus", "opus-opus"}));
  EXPECT_FALSE(claude_agent_flag(false));
  EXPECT_TRUE(claude_agent_flag(true));
}
