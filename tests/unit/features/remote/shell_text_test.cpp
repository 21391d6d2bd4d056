#include "features/remote/shell_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondrel;

TEST(ShellText, QuotingAndPrefixes) {
  EXPECT_EQ(quote_shell_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_shell_arg("a\nb"), "'a\nb'");
  EnvList env{{"GOOD", "it's"}, {"BAD-NAME", "x"}, {"", "y"}};
  EXPECT_EQ(host_env_prefix(env), "GOOD='it'\\''s' ");
  EXPECT_EQ(plain_env_prefix(env), "GOOD='it'\\''s' BAD-NAME='x' ='y' ");
  EXPECT_EQ(host_env_prefix({{"ANTHROPIC_CUSTOM_HEADERS", "X: 1"}}),
            "ANTHROPIC_CUSTOM_HEADERS=${ANTHROPIC_CUSTOM_HEADERS%$'\\n'}${ANTHROPIC_CUSTOM_HEADERS:+$'\\n'}'X: 1' ");
  EXPECT_EQ(quoted_arg_list({"a b", "plain", ""}, true), " \"a b\" plain \"\"");
  EXPECT_EQ(quoted_arg_list({"a b", "plain", ""}, false), " 'a b' 'plain' ''");
  EXPECT_EQ(quote_shell_arg("a\\\"b\\", true), "\"a\\\\\\\"b\\\\\"");
  EXPECT_EQ(quoted_paths_in("/x y", {"a", "b"}), (std::vector<std::string>{"'/x y/a'", "'/x y/b'"}));
  EXPECT_EQ(quoted_words({"claude", "auth"}), (std::vector<std::string>{"'claude'", "'auth'"}));
}
