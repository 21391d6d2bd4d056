#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/places.hpp"

using namespace ondrel;

TEST(Text, TrimAndValidity) {
  EXPECT_EQ(text::trim("\u2003 a b \u3000\n"), "a b");
  EXPECT_EQ(text::trim("\xff "), "\xff");
  EXPECT_TRUE(text::is_valid_utf8("h\u00f6"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(text::is_valid_utf8("/bin\xc0\xaf"));      // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xf5\x80\x80\x80"));  // past U+10FFFF
  EXPECT_EQ(join_path("", "a"), "a");
  EXPECT_EQ(join_path("/x/", "a"), "/x/a");
  EXPECT_EQ(join_path("/x", "/a"), "/a");
}

TEST(Text, Lines) {
  using V = std::vector<std::string_view>;
  const std::pair<std::string_view, V> cases[] = {
      {"", V{}},       {"a", V{"a"}}, {"a\n", V{"a"}},       {"a\r\nb\r\n", V{"a", "b"}}, {"a\n\nb", V{"a", "", "b"}},
      {"a\r", V{"a"}}, {"\n", V{""}}, {"a\r\r\n", V{"a\r"}},  // one CR per line
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::lines(in), want) << '"' << in << '"';
}
