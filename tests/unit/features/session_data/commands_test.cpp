#include <gtest/gtest.h>

#include <fstream>

#include "app/registration.hpp"
#include "features/session_data/transcript.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using testing::call_command;

TEST(SessionDataCommands, TranscriptAnswersTheViewThenSameUntilTheFileChanges) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  session_data::reset_transcript_caches_for_tests();
  auto file = box.write("projects/-work-p/abc-1.jsonl",
                        R"({"type":"user","message":{"content":"hello"}})"
                        "\n");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "session_data"));
  Json args{{"cwd", "/work/p"}, {"id", "abc-1"}, {"host", "local"}};
  auto first = call_command(d, "transcript", args);
  ASSERT_TRUE(first.ok) << first.text;
  Json view = first.value();
  EXPECT_EQ(view["items"][0]["text"], "hello");
  std::string stamp = view["stamp"];

  args["known"] = stamp;
  EXPECT_EQ(call_command(d, "transcript", args).text, R"({"same":true})");
  args["known"] = "";
  EXPECT_TRUE(call_command(d, "transcript", args).value().contains("items"));
  std::ofstream(file, std::ios::app) << R"({"type":"user","message":{"content":"more"}})" << "\n";
  args["known"] = stamp;
  EXPECT_EQ(call_command(d, "transcript", args).value()["items"].size(), 2u);

  EXPECT_EQ(call_command(d, "transcript", Json{{"cwd", "/work/p"}, {"id", "abc/1"}}).text, "null");
  EXPECT_FALSE(call_command(d, "transcript", Json{{"cwd", "/work/p"}}).ok);
  EXPECT_EQ(call_command(d, "subagents", Json{{"cwd", "/work/p"}, {"id", "abc-1"}}).text, "[]");
  EXPECT_EQ(call_command(d, "subagents", Json{{"cwd", "/w"}, {"id", "a"}, {"host", "-bad"}}).text, "invalid host");
  EXPECT_EQ(call_command(d, "sub_transcript", Json{{"cwd", "/work/p"}, {"id", "abc-1"}, {"agentId", "a-1"}}).text,
            "null");
  auto unlisted = call_command(d, "read_artifact", Json{{"path", file.string()}});
  EXPECT_FALSE(unlisted.ok);
  EXPECT_EQ(unlisted.text, "not an artifact of a listed conversation");
  EXPECT_EQ(call_command(d, "open_artifact", Json{{"path", file.string()}, {"reveal", true}}).text,
            "not an artifact of a listed conversation");
  EXPECT_EQ(call_command(d, "artifact_diff", Json{{"path", file.string()}}).text,
            "not an artifact of a listed conversation");
}

}  // namespace
}  // namespace ondrel
