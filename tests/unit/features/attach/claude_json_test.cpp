#include "features/attach/claude_json.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using Names = std::set<std::string>;

TEST(ClaudeJsonServers, KeepsOnlyServerNamesAndRefusesMisshapenMembers) {
  auto v = read_claude_json_servers(
      R"({"x":[{"mcpServers":5}],"mcpServers":{"ondrel":{"command":"a","mcpServers":{"deep":1}},"other":3},)"
      R"("projects":{"/p":{"mcpServers":{"one":{}},"other":{"mcpServers":[]}},"/q":{}}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->user, (Names{"ondrel", "other"}));
  ASSERT_EQ(v->projects.size(), 2u);
  EXPECT_EQ(v->projects.at("/p"), (Names{"one"}));
  EXPECT_TRUE(v->projects.at("/q").empty());
  EXPECT_TRUE(read_claude_json_servers("{}"));

  for (const char* bad : {R"({"mcpServers":null})", R"({"mcpServers":[]})", R"([])", R"({"projects":{"/p":3}})",
                          R"({"projects":{"/p":{"mcpServers":"x"}}})", R"({"mcpServers":{},"mcpServers":{}})",
                          R"({"projects":{"/p":{"mcpServers":{},"mcpServers":{}}}})", "{\"a\":\"\xff\"}", "{", "{} x"})
    EXPECT_FALSE(read_claude_json_servers(bad)) << bad;
}

class ClaudeJsonCache : public ::testing::Test {
 protected:
  void SetUp() override { reset_claude_json_cache_for_tests(); }
  void TearDown() override { reset_claude_json_cache_for_tests(); }
  // A modification time that differs from the last one whatever the clock's grain.
  void bump(int s) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(s));
  }
  testing::Sandbox box;
  std::filesystem::path file = box.path(".claude.json");
};

TEST_F(ClaudeJsonCache, ParsesAgainOnlyWhenTheTimeChangesAndKeepsTheLastGoodView) {
  auto missing = read_json_cached_by_mtime(file);
  EXPECT_TRUE(missing->user.empty());
  EXPECT_EQ(read_json_cached_by_mtime(file), missing);

  box.write(".claude.json", R"({"mcpServers":{"ondrel":{}}})");
  bump(1);
  auto first = read_json_cached_by_mtime(file);
  EXPECT_EQ(first->user, (Names{"ondrel"}));
  EXPECT_EQ(read_json_cached_by_mtime(file), first);

  box.write(".claude.json", R"({"mcpServers":{"ondrel":{})");
  bump(2);
  EXPECT_EQ(read_json_cached_by_mtime(file), first);

  box.write(".claude.json", R"({"mcpServers":{"other":{}}})");
  bump(3);
  EXPECT_EQ(read_json_cached_by_mtime(file)->user, (Names{"other"}));
  // The earlier view stays valid for whoever holds it.
  EXPECT_EQ(first->user, (Names{"ondrel"}));
}

}  // namespace
}  // namespace ondrel
