// The real Claude Code runs a command that prints a long output and one
// whose output names an archived full text; the session's transcript then
// lists both as large results, and each reads in full.
#include <gtest/gtest.h>

#include "base/places.hpp"
#include "base/process.hpp"
#include "features/session_data/tool_results.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::session_data {
namespace {

TEST(ToolResultsClaude, RealTranscriptListsLongAndArchivedResults) {
  testing::Sandbox box;
  auto proj = box.mkdir("proj");
  auto data = box.mkdir("ondrel");
  Json turns = Json::array({
      Json{{"tool_use",
            {{"name", "Bash"},
             {"input", {{"command", "head -c 6000 /dev/zero | tr '\\0' z"}, {"description", "Print a long line"}}}}}},
      Json{{"tool_use",
            {{"name", "Bash"}, {"input", {{"command", "echo 'Full output kept: ctx_expand(id=\"arch0001\")'"}}}}}},
      Json{{"text", "Done."}},
  });
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), turns.dump());
  const std::string id = "5a7e3c1a-2222-4333-8444-555566667777";
  auto run = process::run(
      process::Command::argv("bash",
                             {"-l", "-c", "claude -p 'Print things.' --session-id " + id + " --allowedTools Bash"})
          .in(proj.string())
          .env("HOME", rig->home().string())
          .env("CLAUDE_CODE_MAX_RETRIES", "1")
          .unset("CLAUDE_CONFIG_DIR"),
      {.time_limit = std::chrono::minutes(3)});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->success()) << run->out << run->err;

  // The companion tool keeps the full output the marker names.
  const std::string standin = std::string(ONDREL_TEST_BINARY_DIR) + "/standins/ondrel/ondrel";
  auto put = process::run(
      process::Command::argv(standin, {"archive", "put", "arch0001"}).env("ONDREL_DATA_DIR", data.string()),
      {.input = std::string(70000, 'A'), .time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(put && put->success());

  box.set_env("HOME", rig->home().string());
  box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  box.set_env("ONDREL_DATA_DIR", data.string());
  reset_tool_results_for_tests();
  auto file = find_transcript_task(proj.string(), id, std::nullopt);
  ASSERT_TRUE(file) << "no transcript under " << claude_projects_dir();
  EXPECT_TRUE(file->local);
  auto list = scan_tool_results(file->path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].tool, "Bash");
  EXPECT_EQ(list[0].arg, "head -c 6000 /dev/zero | tr '\\0' z");
  EXPECT_GE(list[0].size, 6000u);
  EXPECT_FALSE(list[0].archive);
  EXPECT_EQ(list[1].archive, "arch0001");
  EXPECT_EQ(list[1].size, 70000u);
  EXPECT_EQ(list[1].summary, "Full output kept: ctx_expand(id=\"arch0001\")");

  auto long_one = read_tool_result_archive(file->path, list[0].id, true);
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->source, "transcript");
  EXPECT_NE(long_one->text.find(std::string(6000, 'z')), std::string::npos);
  auto archived = read_tool_result_archive(file->path, list[1].id, true);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->source, "archive");
  EXPECT_EQ(archived->text, std::string(70000, 'A'));
}

}  // namespace
}  // namespace ondrel::session_data
