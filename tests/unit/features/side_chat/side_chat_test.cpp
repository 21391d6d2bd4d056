// Side conversations with a scripted stand-in for Claude Code's print mode:
// the argument list and the question it gets, the checks before a run, the
// stops (during a run, before the turn registers, by a newer turn, at
// exit), the time limit and the bounded tables.
#include "features/side_chat/side_chat.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kCopy = "11111111-2222-4333-8444-555555555555";

TEST(SideChat, ReadsAnswers) {
  struct Case {
    std::string out;
    std::expected<SideAnswer, std::string> want;
  };
  // Covers the choices in reading the output. An upper-case id comes back in lower case, and an id
  // of the wrong shape is dropped while its text stands. In an array the last result entry wins,
  // so "new" beats "old" and the trailing 5 is skipped. An empty result is an answer only when the
  // output marks an error; a blank one without that mark is refused.
  const Case cases[] = {
      {R"({"type":"result","result":"  hi  ","session_id":"11111111-2222-4333-8444-55555555555A"})",
       SideAnswer{"hi", "11111111-2222-4333-8444-55555555555a", false}},
      {"log line\nanother {\n"
       R"({"result":"from the last line","session_id":"nope"})"
       "\r\n\n",
       SideAnswer{"from the last line", std::nullopt, false}},
      {R"([{"type":"result","result":"old"},{"type":"system"},{"type":"result","result":"new","is_error":true},5])",
       SideAnswer{"new", std::nullopt, true}},
      {R"({"result":"","subtype":"error_max_turns"})", SideAnswer{"", std::nullopt, true}},
      {R"({"result":"  "})", std::unexpected(std::string("The side conversation gave an empty answer."))},
      {R"([{"type":"system"}])", std::unexpected(std::string("The side conversation gave no answer."))},
      {"no json at all", std::unexpected(std::string("The side conversation gave no answer."))},
      {"", std::unexpected(std::string("The side conversation gave no answer."))},
  };
  for (const auto& c : cases) {
    auto got = parse_side_answer(c.out);
    // Stops here on a mismatch, since the lines below read error() or the value and each is valid
    // only on its own side of the expected.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.out;
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error());
      continue;
    }
    EXPECT_EQ(got->text, c.want->text) << c.out;
    EXPECT_EQ(got->session_id, c.want->session_id) << c.out;
    EXPECT_EQ(got->is_error, c.want->is_error) << c.out;
  }
}

TEST(SideChat, FailureSentences) {
  // The members are whether the program exited by itself, its exit code and the signal that ended
  // it. The last status stands for a run killed by signal 9, whose -1 must not show up as an exit
  // code.
  process::ExitStatus code1{true, 1, 0}, code2{true, 2, 0}, killed{false, -1, 9};
  EXPECT_EQ(
      side_failure_message("Error: No conversation found with session ID", code1),
      "The session's conversation is not on this computer any more, so a side conversation cannot start from it.");
  // Known phrases are matched without regard to case and win over the exit code, which appears
  // only in the sentence for unknown text.
  EXPECT_EQ(side_failure_message("NOT LOGGED IN", code1), "Claude Code is not signed in on this computer.");
  EXPECT_EQ(side_failure_message("Invalid API key · Please run /login", code1),
            "Claude Code is not signed in on this computer.");
  EXPECT_EQ(side_failure_message("Rate limit reached", code1),
            "Claude Code's usage limit is reached. Try again later.");
  EXPECT_EQ(side_failure_message("something else", code2), "Claude Code ended without an answer (exit code 2).");
  EXPECT_EQ(side_failure_message("", killed), "Claude Code ended without an answer.");
}

TEST(SideChat, IdsAndBoundedLists) {
  EXPECT_TRUE(is_side_id("side-lq2x3-1"));
  EXPECT_TRUE(is_side_id(std::string(64, 'a')));
  // The id limit is 64 characters: 64 pass and 65 do not. A space or an empty id is refused too.
  EXPECT_FALSE(is_side_id(std::string(65, 'a')));
  EXPECT_FALSE(is_side_id("side 1"));
  EXPECT_FALSE(is_side_id(""));
  EXPECT_TRUE(is_conversation_id("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
  // One digit short, then an underscore in place of a hyphen, then a letter outside the hex
  // digits.
  EXPECT_FALSE(is_conversation_id("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"));
  EXPECT_FALSE(is_conversation_id("0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_FALSE(is_conversation_id("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"));
  std::vector<int> list;
  // The list holds 8 entries, so adding 1 to 10 leaves 3 to 10. Adding 5 again moves it to the end
  // instead of storing it twice, and nothing else drops out.
  for (int i = 1; i <= 10; ++i) remember_recent(list, i);
  remember_recent(list, 5);
  EXPECT_EQ(list, (std::vector<int>{3, 4, 6, 7, 8, 9, 10, 5}));
}

// A stand-in for claude: records its arguments and standard input, then
// answers by what the question says.
class SideTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables belong to the process and not to the fixture, so records left by another test
    // would change which turns are refused, stopped or pushed out.
    reset_side_tables_for_tests();
    project = sb.mkdir("proj");
    dir = sb.mkdir("fake");
    // Arguments are written one per line and overwritten by each run, so a test sees the latest
    // run. The first matching pattern decides the answer. The sleeping branch writes its child's
    // pid before it touches "started", so whoever sees that marker can read the pid. The "warming
    // up" line makes the reader skip output ahead of the JSON.
    program = sb.write("fake/claude", R"(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_DIR/args"
cat > "$FAKE_DIR/stdin"
q=$(cat "$FAKE_DIR/stdin")
case "$q" in
  *sleep*) sleep 300 & echo $! > "$FAKE_DIR/grandchild"; touch "$FAKE_DIR/started"; wait ;;
  *logged*) echo "Error: Not Logged In" >&2; exit 1 ;;
  *silent*) exit 2 ;;
  *same*) echo "warming up"; printf '{"type":"result","result":"same id","session_id":"%s"}\n' "$RESUMED" ;;
  *) echo "warming up"; printf '{"type":"result","result":"answer: %s","session_id":"%s"}\n' "$q" "$FAKE_COPY" ;;
esac
)");
    // The script is started directly through its first line, which needs the execute bit.
    fs::permissions(program, fs::perms::owner_all);
    // The lambdas read the fixture's members when they are called, so they must not be used after
    // the fixture is gone.
    setup.find_claude = [this] { return std::optional<std::string>(program.string()); };
    // These variables are how the script learns where to record, which copy id to return and, for
    // the "same" question, which resumed id to echo back.
    setup.extra_env = [this] {
      return std::vector<std::pair<std::string, std::string>>{
          {"FAKE_DIR", dir.string()}, {"FAKE_COPY", kCopy}, {"RESUMED", kSession}};
    };
    setup.poll_every = 20ms;
  }
  // The stop at exit also ends turns that start after it, so that state must not outlast the test
  // that caused it.
  void TearDown() override { reset_side_tables_for_tests(); }

  // Builds a request whose defaults describe a first turn: a fork of kSession in the project
  // folder.
  SideAskRequest ask(std::string side, uint64_t turn, std::string question, bool fork = true,
                     std::string resume = kSession) {
    return {std::move(side), turn, project.string(), std::move(resume), fork, std::move(question)};
  }
  std::future<std::expected<SideAnswer, SideError>> ask_later(SideAskRequest q) {
    // The async policy matters: a deferred call would not start until get(), and wait_started()
    // would time out. The request is copied into the thread, but setup is shared with the test, so
    // it must stay unchanged while a turn is pending.
    return std::async(std::launch::async, [this, q] { return run_side_turn(q, setup); });
  }
  // Waits (generously) for the sleeping stand-in to have read its question.
  void wait_started() {
    ASSERT_TRUE(ondrel::testing::eventually([&] { return fs::exists(dir / "started"); }, 30s, 10ms));
    // Clears the marker so that the next wait sees the next run and not this one.
    fs::remove(dir / "started");
  }
  static bool alive(pid_t pid) { return StandinWorld::alive(pid); }
  void expect_grandchild_ended() {
    // Each sleeping run overwrites this file, so the check covers the latest one. A test with two
    // sleeping turns has to save the first pid itself.
    pid_t pid = std::stoi(read_text(dir / "grandchild"));
    EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(pid); }, 10s, 10ms))
        << "the agent's own child outlived the stop";
  }
  static void expect_stopped(const std::expected<SideAnswer, SideError>& r) {
    // error() may be read only when there is no answer, so a turn that did answer ends the helper
    // here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SideError::Kind::Stopped);
    EXPECT_EQ(r.error().message, "Stopped before an answer.");
  }

  Sandbox sb;
  fs::path project, dir, program;
  SideTurnSetup setup;
};

TEST_F(SideTurns, AsksAForkThenContinuesOnlyItsOwnCopy) {
  // The blank lines and spaces around the question and the upper-case id are there to be
  // normalised: the script must receive the trimmed text and the lower-case id.
  auto first = run_side_turn(
      ask("side-1", 1, "\n\n  What is going on?  \n\n", true, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), setup);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text, "answer: What is going on?");
  EXPECT_EQ(first->session_id, kCopy);
  EXPECT_EQ(read_text(dir / "stdin"), "What is going on?");
  const std::string mcp = R"(--mcp-config={"mcpServers":{}})";
  // Compares the whole list, so an added, dropped or moved argument fails the test. The question
  // is absent here because it travels on standard input.
  EXPECT_EQ(read_text(dir / "args"),
            "-p\n--output-format\njson\n--permission-mode\nplan\n--tools=Read,Grep,Glob\n--strict-mcp-config\n" + mcp +
                "\n--permission-prompts\nnone\n--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash\n"
                "--disable-slash-commands\n--resume=" +
                kSession + "\n--fork-session\n");

  // The copy goes on without a fork; the session itself never does.
  auto second = run_side_turn(ask("side-1", 2, "And then?", false, kCopy), setup);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read_text(dir / "args").find("--fork-session"), std::string::npos);
  EXPECT_NE(read_text(dir / "args").find(std::string("--resume=") + kCopy), std::string::npos);
  const std::string never = "A side conversation only continues its own copy of the session, never the session itself.";
  // side-1 does have a copy, but kSession is not it, so the turn is refused. The next line asks
  // for a real copy id from a side conversation that did not create it.
  EXPECT_EQ(run_side_turn(ask("side-1", 3, "q", false, kSession), setup).error().message, never);
  EXPECT_EQ(run_side_turn(ask("side-other", 1, "q", false, kCopy), setup).error().message, never);

  // A copy id equal to the forked conversation is no copy.
  auto same = run_side_turn(ask("side-2", 1, "same", true), setup);
  ASSERT_TRUE(same);
  // For "same" the script returns the resumed id. Keeping it would let a later turn without a fork
  // write into the session itself.
  EXPECT_EQ(same->session_id, std::nullopt);
}

TEST_F(SideTurns, RefusesBeforeStarting) {
  const std::string big(kMaxSideQuestionBytes, 'x');
  struct Case {
    SideAskRequest q;
    std::string message;
  };
  // Each request has one fault. The too-long question is the limit plus one byte once its outer
  // spaces are trimmed.
  const Case cases[] = {
      {ask("bad id", 1, "q"), "This side conversation has no valid id."},
      {ask("s", 1, "q", true, "not-a-conversation"), "This session has no Claude Code conversation to start from yet."},
      {ask("s", 1, " \n\t "), "Write a question first."},
      {ask("s", 1, " " + big + "x "), "The question is too long for a side conversation."},
      {{"s", 1, project.string() + "/gone", kSession, true, "q"},
       "The session's folder is gone: " + project.string() + "/gone"},
  };
  for (const auto& c : cases) {
    auto r = run_side_turn(c.q, setup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SideError::Kind::Refused);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The script writes this file first thing, so its absence shows that none of the refused turns
  // started the program.
  EXPECT_FALSE(fs::exists(dir / "args"));
  // Exactly at the limit the question is asked.
  auto at_limit = run_side_turn(ask("s", 1, "\n" + big + "\n"), setup);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  // The raw text was two bytes over the limit, so the limit is measured after trimming.
  EXPECT_EQ(fs::file_size(dir / "stdin"), kMaxSideQuestionBytes);

  // The program is looked up for each turn, so replacing the lookup takes effect on the next one.
  setup.find_claude = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run_side_turn(ask("s", 2, "q"), setup).error().message,
            "Claude Code is not installed on this computer (claude is not on the PATH).");
}

TEST_F(SideTurns, FailedRuns) {
  auto logged_out = run_side_turn(ask("s", 1, "logged"), setup);
  ASSERT_FALSE(logged_out);
  EXPECT_EQ(logged_out.error().kind, SideError::Kind::Failed);
  // The script wrote "Error: Not Logged In" to standard error, and that text picks the sentence
  // over exit code 1.
  EXPECT_EQ(logged_out.error().message, "Claude Code is not signed in on this computer.");
  EXPECT_EQ(run_side_turn(ask("s", 2, "silent"), setup).error().message,
            "Claude Code ended without an answer (exit code 2).");
  setup.time_limit = 300ms;
  auto slow = run_side_turn(ask("s", 3, "sleep"), setup);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, SideError::Kind::Failed);
  EXPECT_EQ(slow.error().message, "The side conversation took longer than 10 minutes and was ended.");
  // Under load the limit can pass before the stand-in started its child.
  if (fs::exists(dir / "started")) expect_grandchild_ended();
}

TEST_F(SideTurns, StopsDuringARunAndBeforeRegistering) {
  // A stop of the running turn's number ends it.
  auto pending = ask_later(ask("s", 7, "sleep"));
  wait_started();
  // It returns false because turn 8 is not running, yet the number is remembered, which the second
  // part of this test relies on.
  EXPECT_FALSE(stop_side_turn("s", 8));  // another number: the turn goes on
  // A timeout is the wanted result: the turn is still running 200 ms after the stop meant for
  // another number.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(stop_side_turn("s", 7));
  expect_stopped(pending.get());
  expect_grandchild_ended();

  // Turn 8 was stopped before it registered: it ends as soon as it does.
  fs::remove(dir / "args");
  // The question asks for the sleep, so a forgotten stop would show as a long run and not as a
  // quick answer.
  expect_stopped(run_side_turn(ask("s", 8, "sleep"), setup));
  // A later turn is not touched by that stop.
  auto later = run_side_turn(ask("s", 9, "hello"), setup);
  ASSERT_TRUE(later) << later.error().message;

  // Without a number, whatever runs ends.
  pending = ask_later(ask("s", 10, "sleep"));
  wait_started();
  EXPECT_TRUE(stop_side_turn("s", std::nullopt));
  expect_stopped(pending.get());
  // Nothing runs any more, so there is nothing to end and the call says so.
  EXPECT_FALSE(stop_side_turn("s", std::nullopt));
}

TEST_F(SideTurns, ANewerTurnReplacesTheRunningOne) {
  auto pending = ask_later(ask("s", 1, "sleep"));
  // Makes sure turn 1 is registered and running before turn 2 arrives; otherwise there would be
  // nothing to replace.
  wait_started();
  auto newer = run_side_turn(ask("s", 2, "hello"), setup);
  ASSERT_TRUE(newer) << newer.error().message;
  expect_stopped(pending.get());
  expect_grandchild_ended();
}

TEST_F(SideTurns, ExitEndsEveryRunningTurnWithItsGroup) {
  auto a = ask_later(ask("a", 1, "sleep"));
  wait_started();
  // Saved now because b's run overwrites the pid file. The two turns use different side ids, so b
  // does not replace a.
  pid_t first = std::stoi(read_text(dir / "grandchild"));
  auto b = ask_later(ask("b", 1, "sleep"));
  wait_started();
  stop_all_side_turns();
  expect_stopped(a.get());
  expect_stopped(b.get());
  expect_grandchild_ended();
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(first); }, 10s, 10ms));
  // A turn whose program starts while the application ends is ended too.
  expect_stopped(run_side_turn(ask("c", 1, "sleep"), setup));
  expect_grandchild_ended();
}

TEST_F(SideTurns, TheLeastRecentlyTouchedRecordGoesAt65) {
  ASSERT_TRUE(run_side_turn(ask("side-0", 1, "hello"), setup));
  // A stop for an unknown side conversation creates a record too, a cheap way to fill the table:
  // side-0 and these 63 make 64, which still fits.
  for (int i = 1; i < 64; ++i) stop_side_turn("side-" + std::to_string(i), 1);
  EXPECT_TRUE(has_side_record_for_tests("side-0"));
  // Touches side-0 again, which moves it behind side-1 to side-63 in the order of removal.
  ASSERT_TRUE(run_side_turn(ask("side-0", 2, "again", false, kCopy), setup));
  // side-1 is now the oldest; two more records push out side-1 and side-2.
  stop_side_turn("side-64", 1);
  stop_side_turn("side-65", 1);
  EXPECT_FALSE(has_side_record_for_tests("side-1"));
  EXPECT_TRUE(has_side_record_for_tests("side-0"));
  // The table now holds side-3 to side-63, then side-0, side-64 and side-65. The first 61 of these
  // 62 new records push out side-3 to side-63, and the last one pushes out side-0.
  for (int i = 66; i < 66 + 62; ++i) stop_side_turn("side-" + std::to_string(i), 1);
  EXPECT_FALSE(has_side_record_for_tests("side-0"));
  // With the record went the knowledge that kCopy belongs to side-0, so the same request that
  // worked for turn 2 is now refused.
  EXPECT_EQ(run_side_turn(ask("side-0", 3, "q", false, kCopy), setup).error().message,
            "A side conversation only continues its own copy of the session, never the session itself.");
}

}  // namespace
}  // namespace ondrel
