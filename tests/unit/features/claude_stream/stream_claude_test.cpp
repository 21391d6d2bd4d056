// The real Claude Code in stream mode against the scripted model: a Bash
// call asks permission and runs once allowed, a question's answer reaches
// the model, and a denial reaches it as the refusal.
#include <gtest/gtest.h>

#include "features/claude_stream/driver.hpp"
#include "features/claude_stream/stream_session.hpp"
#include "stream_test_support.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel::claude_stream {
namespace {

// The entries are used up in order, so they must match the steps of the test. The first prompt
// takes the Bash call, the question and "First done."; the second prompt takes the other Bash call
// and "Second done.". The commands are also compared literally with the permission details below.
constexpr const char* kScript = R"([
  {"tool_use": {"name": "Bash", "input": {"command": "echo ran > marker.txt", "description": "mark"}}},
  {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [{"question": "Which colour?", "header": "Colour",
     "multiSelect": false, "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]}}},
  {"text": "First done."},
  {"tool_use": {"name": "Bash", "input": {"command": "echo no > refused.txt", "description": "refused"}}},
  {"text": "Second done."}
])";

// The login shell sets up the environment in which claude is looked up, and exec then replaces the
// shell, so the session's process is claude itself. HOME points into the rig, which keeps the
// user's own settings out of the test.
StreamLaunch claude_launch(const testing::ClaudeRig& rig, const std::filesystem::path& folder, const std::string& id) {
  StreamLaunch l;
  l.id = id;
  l.agent = "claude";
  l.argv = {"/bin/bash", "-l", "-c",
            "exec claude -p --input-format stream-json --output-format stream-json --verbose "
            "--permission-prompt-tool stdio"};
  l.cwd = folder.string();
  l.env = {{"HOME", rig.home().string()}, {"CLAUDE_CODE_MAX_RETRIES", "1"}};
  return l;
}

TEST(StreamClaude, PermissionsAndQuestionsAnsweredFromTheApplication) {
  testing::Sandbox box;
  auto folder = box.mkdir("project");
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), kScript);
  testing::EventLog log;
  const std::string id = "claude-stream-rig";
  auto started = start_stream_session(claude_launch(*rig, folder, id), log.sink());
  ASSERT_TRUE(started) << started.error();
  // The driver finds the session by its id, so a driver made after the start can prompt it.
  ClaudeStreamDriver driver;
  ASSERT_TRUE(driver.prompt(id, "Mark the folder.", {}));

  auto perm = log.wait_for("needs_permission");
  ASSERT_FALSE(perm.is_null()) << testing::read_text(rig->log());
  EXPECT_EQ(perm["tool"], "Bash");
  EXPECT_EQ(perm["detail"], "echo ran > marker.txt");
  ASSERT_TRUE(driver.respond(id, perm["request_id"].get<std::string>(), "allow"));
  // The command runs only after the answer, so marker.txt is read once tool_end has arrived.
  // Reading it right after respond could come too early.
  auto ran = log.wait_for("tool_end");
  ASSERT_FALSE(ran.is_null());
  EXPECT_TRUE(ran["ok"].get<bool>());
  EXPECT_EQ(box.read("project/marker.txt"), "ran\n");

  auto question = log.wait_for("question");
  ASSERT_FALSE(question.is_null());
  EXPECT_EQ(question["text"], "Which colour?");
  EXPECT_EQ(json::dump(question["options"]), R"(["Red","Blue"])");
  // A question is answered with the label of the chosen option, through the same call that answers
  // permissions.
  ASSERT_TRUE(driver.respond(id, question["request_id"].get<std::string>(), "Blue"));
  auto first_end = log.wait_for("turn_end");
  ASSERT_FALSE(first_end.is_null());
  EXPECT_EQ(first_end["stop_reason"], "end_turn");
  EXPECT_NE(testing::read_text(rig->log()).find("Blue"), std::string::npos);

  ASSERT_TRUE(driver.prompt(id, "Try again.", {}));
  // The log still holds the first permission event, so the filter on the command is needed to pick
  // the second one. Without it the request id could be the one already answered.
  auto second = log.wait_for("needs_permission", [](const Json& e) { return e["detail"] == "echo no > refused.txt"; });
  ASSERT_FALSE(second.is_null());
  ASSERT_TRUE(driver.respond(id, second["request_id"].get<std::string>(), "deny"));
  // One turn_end is already in the log from the first prompt, hence the wait for two. Only after
  // the second is it certain that the denied command will not run any more in this turn.
  ASSERT_TRUE(log.wait_count("turn_end", 2));
  EXPECT_FALSE(std::filesystem::exists(folder / "refused.txt"));
  EXPECT_NE(testing::read_text(rig->log()).find("The person denied this."), std::string::npos);

  driver.stop(id);
  ASSERT_FALSE(log.wait_for("exit").is_null());
  EXPECT_FALSE(stream_session_running(id));
}

}  // namespace
}  // namespace ondrel::claude_stream

namespace ondrel::claude_stream {
namespace {

// A usage limit from the model ends the turn as a limit, once, with the
// provider's words (which carry the reset time the interface reads).
TEST(StreamClaude, AUsageLimitEndsTheTurnAsALimit) {
  testing::Sandbox box;
  auto folder = box.mkdir("project");
  // The error is scripted five times with no delay, while claude_launch sets the retries to 1, so
  // retrying does not get past it.
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"),
                          R"([{"error": "rate_limit", "retry_after": 0, "times": 5,
                               "message": "Claude AI usage limit reached|1893456000"}])");
  testing::EventLog log;
  const std::string id = "claude-stream-limit";
  ASSERT_TRUE(start_stream_session(claude_launch(*rig, folder, id), log.sink()));
  ASSERT_TRUE(ClaudeStreamDriver().prompt(id, "Go.", {}));
  auto end = log.wait_for("turn_end");
  ASSERT_FALSE(end.is_null()) << testing::read_text(rig->log());
  EXPECT_EQ(end["stop_reason"], "limit");
  // The count is taken after turn_end, when a second report of the same limit would already be in
  // the log.
  EXPECT_EQ(log.count("limit"), 1u);
  auto limit = log.wait_for("limit");
  EXPECT_EQ(limit["provider"], "anthropic");
  EXPECT_NE(limit["message"].get<std::string>().find("usage limit"), std::string::npos) << limit;
  // The session is taken by its id here instead of being stopped through the driver, and the exit
  // event is expected all the same.
  take_stream_session(id);
  ASSERT_FALSE(log.wait_for("exit").is_null());
}

}  // namespace
}  // namespace ondrel::claude_stream
