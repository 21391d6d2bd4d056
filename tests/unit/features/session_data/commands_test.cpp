/*
 * Calls the session_data commands by name through a Dispatcher, with JSON arguments, and compares
 * the replies, often down to their exact text. Each test points CLAUDE_CONFIG_DIR at its own
 * sandbox, writes a transcript there for the working directory /work/p, resets state kept across
 * tests, and hands over the host file service before registering the feature. The first test
 * follows one transcript as it is read, read again unchanged and then grown. The second goes
 * through refusals and empty answers, then looks up stored tool results. Commands report trouble
 * differently, as a failed call, a null, an empty list or an error inside the value, so the form
 * matters as much as the wording.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/registration.hpp"
#include "features/session_data/tool_results.hpp"
#include "features/session_data/transcript.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"
#include "support/transcript_lines.hpp"

namespace ondrel {
namespace {

using testing::call_command;

TEST(SessionDataCommands, TranscriptAnswersTheViewThenSameUntilTheFileChanges) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  session_data::reset_transcript_caches_for_tests();
  // The folder name is the working directory with its slashes turned into dashes: /work/p gives
  // -work-p. The closing line feed matters, as the record appended later must start on a line of
  // its own.
  auto file = box.write("projects/-work-p/abc-1.jsonl", R"({"type":"user","message":{"content":"hello"}})"
                                                        "\n");
  HostFileService host_files;
  Dispatcher d;
  testing::hand_host_files(d, host_files);
  ASSERT_TRUE(register_feature(d, "session_data"));
  Json args{{"cwd", "/work/p"}, {"id", "abc-1"}, {"host", "local"}};
  auto first = call_command(d, "transcript", args);
  ASSERT_TRUE(first.ok) << first.text;
  Json view = first.value();
  EXPECT_EQ(view["items"][0]["text"], "hello");
  std::string stamp = view["stamp"];

  // A caller that sends back the stamp it holds gets only the short answer while the file is
  // unchanged.
  args["known"] = stamp;
  EXPECT_EQ(call_command(d, "transcript", args).text, R"({"same":true})");
  args["known"] = "";
  EXPECT_TRUE(call_command(d, "transcript", args).value().contains("items"));
  std::ofstream(file, std::ios::app) << R"({"type":"user","message":{"content":"more"}})" << "\n";
  // This is still the stamp from before the append, so it no longer matches and the whole view
  // comes back, with "hello" and "more" as its two items.
  args["known"] = stamp;
  EXPECT_EQ(call_command(d, "transcript", args).value()["items"].size(), 2u);

  // An id with a slash is answered with null, whereas leaving the id out makes the call itself
  // fail.
  EXPECT_EQ(call_command(d, "transcript", Json{{"cwd", "/work/p"}, {"id", "abc/1"}}).text, "null");
  EXPECT_FALSE(call_command(d, "transcript", Json{{"cwd", "/work/p"}}).ok);
  EXPECT_EQ(call_command(d, "subagents", Json{{"cwd", "/work/p"}, {"id", "abc-1"}}).text, "[]");
  EXPECT_EQ(call_command(d, "subagents", Json{{"cwd", "/w"}, {"id", "a"}, {"host", "-bad"}}).text, "invalid host");
  EXPECT_EQ(call_command(d, "sub_transcript", Json{{"cwd", "/work/p"}, {"id", "abc-1"}, {"agentId", "a-1"}}).text,
            "null");
  // The file exists, so the refusal comes from its not being listed, not from a missing file. All
  // three artifact commands use the same sentence.
  auto unlisted = call_command(d, "read_artifact", Json{{"path", file.string()}});
  EXPECT_FALSE(unlisted.ok);
  EXPECT_EQ(unlisted.text, "not an artifact of a listed conversation");
  EXPECT_EQ(call_command(d, "open_artifact", Json{{"path", file.string()}, {"reveal", true}}).text,
            "not an artifact of a listed conversation");
  EXPECT_EQ(call_command(d, "artifact_diff", Json{{"path", file.string()}}).text,
            "not an artifact of a listed conversation");
}

TEST(SessionDataCommands, RecordCommandsAnswerAndRefuseInTheirWords) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  box.set_env("ONDREL_DATA_DIR", box.path("ondrel").string());
  session_data::reset_tool_results_for_tests();
  const std::string id = "abc-2";
  // The call and its result are two lines joined by the id toolu_1, which the lookups at the end
  // of this test use.
  box.write("projects/-work-p/abc-2.jsonl", testing::tool_use_line("toolu_1", "Bash", Json{{"command", "yes | head"}}) +
                                                testing::tool_result_line("toolu_1", std::string(5000, 'y')));
  HostFileService host_files;
  Dispatcher d;
  testing::hand_host_files(d, host_files);
  ASSERT_TRUE(register_feature(d, "session_data"));
  // The host is passed as Json so that a null can be tried as well as a text; null reads the local
  // transcript just as "local" does.
  auto exists = [&](const std::string& sid, const Json& host) {
    return call_command(d, "transcript_exists", Json{{"cwd", "/work/p"}, {"id", sid}, {"host", host}}).text;
  };
  EXPECT_EQ(exists(id, "local"), "true");
  EXPECT_EQ(exists(id, nullptr), "true");
  EXPECT_EQ(exists("abc-3", ""), "false");
  EXPECT_EQ(exists(std::string(65, 'a'), nullptr), "false");
  EXPECT_EQ(exists("abc_2", nullptr), "false");

  // The same bad host gives null here but a sentence from reveal_transcript.
  EXPECT_EQ(call_command(d, "sub_transcript", Json{{"cwd", "/w"}, {"id", id}, {"agentId", "a1"}, {"host", "-x"}}).text,
            "null");
  EXPECT_EQ(call_command(d, "reveal_transcript", Json{{"cwd", "/w"}, {"id", id}, {"host", "-x"}}).text, "invalid host");
  // A bad session id on a host is refused before anything runs there.
  for (const auto& sid : {std::string("abc_2"), std::string(65, 'a')})
    EXPECT_EQ(call_command(d, "reveal_transcript", Json{{"cwd", "/w"}, {"id", sid}, {"host", "box"}}).text,
              "invalid host or session")
        << sid;
  EXPECT_EQ(call_command(d, "reveal_transcript", Json{{"cwd", "/work/p"}, {"id", "abc-9"}}).text,
            "This conversation has no file yet");
  // The refusal travels inside the reply value, as `ok` false with an error, and not as plain
  // text.
  EXPECT_EQ(call_command(d, "session_replay", Json{{"cwd", "/w"}, {"id", "s"}, {"host", "a b"}}).value(),
            Json::parse(R"({"ok":false,"error":"invalid host"})"));
  EXPECT_EQ(call_command(d, "session_activity", Json{{"cwd", "/w"}, {"id", "s"}, {"kinds", {"tool"}}}).value(),
            Json::parse(R"({"ok":false,"error":"Not a time or kind Ondrel takes."})"));
  EXPECT_EQ(call_command(d, "touched_files", Json{{"list", Json::array()}}).text, "[]");
  // An entry that is not three texts is refused before the handler runs.
  for (const char* list : {R"([["k","/p"]])", R"([["k","/p","i",4]])", R"([["k","/p",7]])", R"(["k"])"}) {
    // The four lists hold an entry with two texts, one with four members, one with a number as its
    // third member, and an entry that is no array at all.
    auto r = call_command(d, "touched_files", Json{{"list", Json::parse(list)}});
    EXPECT_FALSE(r.ok) << list;
    EXPECT_TRUE(r.text.starts_with("invalid args `list` for command `touched_files`: ")) << r.text;
  }
  // Only the session's own transcript counts, not its sub-agents' files.
  box.write("projects/-work-p/abc-2/subagents/agent-a1.jsonl",
            testing::tool_use_line("toolu_9", "Edit", Json{{"file_path", "/work/p/by-agent.txt"}}));
  // A list entry is key, working directory and session id; `hosts` maps that key to its host.
  auto touched = call_command(d, "touched_files",
                              Json{{"list", {{"k1", "/work/p", id}}}, {"hosts", {{"k1", "local"}}}});
  ASSERT_TRUE(touched.ok) << touched.text;
  // The session's own transcript holds just a Bash call, so no file is listed, yet the key is
  // still answered with an empty list.
  EXPECT_EQ(touched.value(), Json::parse(R"([["k1",[]]])"));
  // A prefix alone is not enough: without `ids` the call fails.
  EXPECT_FALSE(call_command(d, "find_conversations", Json{{"prefix", "abcdef"}}).ok);
  EXPECT_EQ(call_command(d, "find_conversations", Json{{"ids", Json::array()}, {"prefix", "abcde"}}).text, "[]");

  Json where{{"cwd", "/work/p"}, {"id", id}};
  auto list = call_command(d, "session_tool_results", where);
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["arg"], "yes | head");
  where["toolUseId"] = "toolu_1";
  auto one = call_command(d, "session_tool_result", where);
  ASSERT_TRUE(one.ok) << one.text;
  EXPECT_EQ(one.value()["source"], "transcript");
  where["toolUseId"] = "toolu_2";
  // The transcript is there but holds no such id; the sentence differs from the one for a session
  // without a transcript.
  EXPECT_EQ(call_command(d, "session_tool_result", where).text, "This result is no longer in the transcript.");
  Json none{{"cwd", "/work/p"}, {"id", "abc-9"}, {"toolUseId", "toolu_1"}};
  EXPECT_EQ(call_command(d, "session_tool_result", none).text, "This session has no transcript.");
  none.erase("toolUseId");
  // For the same absent transcript the list command answers an empty list where the single lookup
  // gave a sentence, and an unknown host changes nothing.
  EXPECT_EQ(call_command(d, "session_tool_results", none).text, "[]");
  none["host"] = "rig-unknown";
  EXPECT_EQ(call_command(d, "session_tool_results", none).text, "[]");
  // A malformed id still gets a successful reply whose state is "error"; only a missing id fails
  // the call.
  auto metrics = call_command(d, "session_metrics", Json{{"id", "bad id"}});
  ASSERT_TRUE(metrics.ok);
  EXPECT_EQ(metrics.value()["state"], "error");
  EXPECT_FALSE(call_command(d, "session_metrics", Json::object()).ok);
}

}  // namespace
}  // namespace ondrel
