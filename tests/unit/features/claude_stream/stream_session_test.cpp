// Stream sessions against a small scripted program that speaks the stream
// protocol: it answers control requests, asks permission for a Bash call on
// every user turn and ends the turn once it has the answer.
#include "features/claude_stream/stream_session.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "features/agents/drivers.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/claude_stream/driver.hpp"
#include "stream_test_support.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::claude_stream {
namespace {

constexpr const char* kFakeClaude = R"SH(#!/bin/bash
log="$1"
[ -n "$FAKE_IGNORE_TERM" ] && trap '' TERM
if [ -n "$FAKE_FAIL_AT_ONCE" ]; then echo "no login here" >&2; exit 1; fi
n=0
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
  case "$line" in
    *'"subtype":"initialize"'*|*'"subtype":"set_permission_mode"'*)
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id";;
    *'"subtype":"interrupt"'*)
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id"
      printf '{"type":"result","subtype":"error_during_execution","is_error":true,"result":"interrupted"}\n';;
    *'"interrupt":true'*)
      ;;
    *'"type":"control_response"'*)
      printf '{"type":"result","subtype":"success","session_id":"c-1"}\n';;
    *'"type":"user"'*leave*)
      sleep 3 & exit 0;;
    *'"type":"user"'*die*)
      printf "${FAKE_LAST_WORDS:-it broke\\n}" >&2; exit 3;;
    *'"type":"user"'*)
      n=$((n+1))
      printf '{"type":"system","subtype":"init","session_id":"c-1","permissionMode":"default"}\n'
      printf '{"type":"assistant","session_id":"c-1","message":{"content":[{"type":"text","text":"turn %s"}]}}\n' "$n"
      printf '{"type":"control_request","request_id":"p%s","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"echo %s"}}}\n' "$n" "$n";;
  esac
done
exit 0
)SH";

class StreamSessionTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  testing::EventLog log;
  std::string id = "stream-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void TearDown() override {
    take_stream_session(id);
    log.wait_for("exit");
  }

  StreamLaunch launch(std::optional<std::string> prompt = std::nullopt) {
    auto fake = box.write("fake-claude", kFakeClaude);
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    StreamLaunch l;
    l.id = id;
    l.agent = "claude";
    l.argv = {fake.string(), box.path("input.log").string()};
    l.cwd = box.root.string();
    l.claude_session_id = "c-0";
    l.prompt = std::move(prompt);
    return l;
  }
  // The lines the program got, once at least `n` arrived.
  std::vector<Json> got(std::size_t n) {
    std::vector<Json> out;
    ondrel::testing::eventually(
        [&] {
          out.clear();
          std::string text = box.read("input.log");
          std::size_t start = 0;
          for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(*json::parse(std::string_view(text).substr(start, nl - start)));
          return out.size() >= n;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    return out;
  }
};

TEST_F(StreamSessionTest, PromptsPermissionsAndQueuedTurns) {
  auto started = start_stream_session(launch("  first  "), log.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_GT(started->pid, 1u);
  EXPECT_EQ(started->claude_session_id, "c-0");
  EXPECT_TRUE(stream_session_running(id));
  EXPECT_EQ(log.types().front(), "session_start");

  auto perm = log.wait_for("needs_permission");
  ASSERT_FALSE(perm.is_null());
  EXPECT_EQ(perm["detail"], "echo 1");
  auto lines = got(2);
  EXPECT_EQ(lines[0]["request_id"], "qv1");
  EXPECT_EQ(lines[1]["message"]["content"], "first");

  // Written while the turn runs: queued, then sent one per turn in order.
  ASSERT_TRUE(queue_or_send_user_message(*find_stream_session(id), "second", {}));
  EXPECT_EQ(log.count("notice"), 1u);

  ClaudeStreamDriver driver;
  ASSERT_TRUE(driver.respond(id, "p1", "allow"));
  auto again = driver.respond(id, "p1", "allow");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Claude no longer waits for this answer.");
  EXPECT_FALSE(log.wait_for("needs_permission", [](const Json& e) { return e["request_id"] == "p2"; }).is_null());
  lines = got(4);
  EXPECT_EQ(
      json::dump(lines[2]["response"]),
      R"({"subtype":"success","request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"echo 1"}}})");
  EXPECT_EQ(lines[3]["message"]["content"], "second");
  EXPECT_EQ(lines[3]["session_id"], "c-1");

  ASSERT_TRUE(driver.respond(id, "p2", "deny"));
  lines = got(5);
  EXPECT_EQ(lines[4]["response"]["response"]["message"], "The person denied this.");
  EXPECT_TRUE(log.wait_count("turn_end", 2));
  EXPECT_EQ(log.envelopes().back().agent_session_id, "c-1");

  ASSERT_TRUE(driver.set_mode(id, "plan"));
  EXPECT_EQ(log.events().back(), events::mode("plan"));
}

TEST_F(StreamSessionTest, CancelDeniesOpenPromptsThenInterrupts) {
  ASSERT_TRUE(start_stream_session(launch("go"), log.sink()));
  ASSERT_FALSE(log.wait_for("needs_permission").is_null());
  ASSERT_TRUE(queue_or_send_user_message(*find_stream_session(id), "later", {}));
  ASSERT_TRUE(interrupt_stream_turn(id));
  auto lines = got(4);
  EXPECT_EQ(json::dump(lines[2]["response"]["response"]),
            R"({"behavior":"deny","message":"The person stopped the turn.","interrupt":true})");
  EXPECT_EQ(lines[3]["request"]["subtype"], "interrupt");
  // The stopped turn ends (the program's answer to the denial and the
  // interrupt) and the waiting message stays waiting.
  ASSERT_FALSE(log.wait_for("turn_end").is_null());
  auto s = find_stream_session(id);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock((*s)->waiting_mu);
  EXPECT_EQ((*s)->waiting_messages.size(), 1u);
}

// What `write_pty` brings: ESC alone interrupts the turn, anything else is
// refused, and an id that is no stream session is left to the terminals.
TEST_F(StreamSessionTest, TypedInputInterruptsOnEscapeAndIsRefusedOtherwise) {
  EXPECT_FALSE(write_to_stream_session(id, "\x1b"));
  ASSERT_TRUE(start_stream_session(launch("go"), log.sink()));
  ASSERT_FALSE(log.wait_for("needs_permission").is_null());
  for (const char* typed : {"hello", "\x1b\x1b", "\r"}) {
    auto refused = write_to_stream_session(id, typed);
    ASSERT_TRUE(refused) << typed;
    EXPECT_EQ(refused->error(), "This Claude session has no terminal: write in its chat.") << typed;
  }
  auto paused = write_to_stream_session(id, "\x1b");
  ASSERT_TRUE(paused && paused->has_value());
  auto lines = got(3);
  EXPECT_EQ(lines[2]["response"]["response"]["interrupt"], true);
  EXPECT_EQ(got(4)[3]["request"]["subtype"], "interrupt");
  EXPECT_FALSE(log.wait_for("turn_end").is_null());
}

// Once the program has exited, typed input is no longer the stream's, even
// while a process it left behind keeps its output open.
TEST_F(StreamSessionTest, AnExitedProgramIsNoStreamSessionForTypedInput) {
  ASSERT_TRUE(start_stream_session(launch(), log.sink()));
  ASSERT_TRUE(queue_or_send_user_message(*find_stream_session(id), "please leave", {}));
  ASSERT_TRUE(ondrel::testing::eventually([&] { return !stream_session_running(id); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(20)));
  EXPECT_TRUE(find_stream_session(id));
  EXPECT_EQ(log.count("exit"), 0u);
  for (const char* typed : {"hello", "\x1b"}) EXPECT_FALSE(write_to_stream_session(id, typed)) << typed;
}

// The program's last words on standard error explain its end, up to the
// first line that is not UTF-8 text.
TEST_F(StreamSessionTest, ADeathDuringATurnIsReportedWithTheTail) {
  const std::pair<const char*, const char*> last_words[] = {
      {"it broke\\n", "it broke"},
      {"it broke\\r\\nbadly", "it broke\nbadly"},
      {"it broke\\nbad \\377 byte\\nlater\\n", "it broke"},
  };
  std::size_t ended = 0;
  for (const auto& [said, reported] : last_words) {
    box.set_env("FAKE_LAST_WORDS", said);
    ASSERT_TRUE(start_stream_session(launch(), log.sink())) << said;
    ASSERT_TRUE(queue_or_send_user_message(*find_stream_session(id), "please die", {}));
    ASSERT_TRUE(log.wait_count("exit", ++ended)) << said;
    EXPECT_EQ(log.events().back()["reason"], "exit 3");
    auto types = log.types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"error", "turn_end", "exit"}));
    EXPECT_EQ(log.events()[types.size() - 3]["message"], reported) << said;
    EXPECT_FALSE(stream_session_running(id));
    EXPECT_FALSE(find_stream_session(id));
  }
}

TEST_F(StreamSessionTest, StopEndsTheProgramEvenWhenItIgnoresTerm) {
  box.set_env("FAKE_IGNORE_TERM", "1");
  auto started = start_stream_session(launch(), log.sink());
  ASSERT_TRUE(started);
  // The token its process was given ends with the stop.
  auto token = caller_registry().issue_session_token(id, CallerKind::worker, LocalOrigin{started->pid});
  ASSERT_TRUE(token);
  const auto before = std::chrono::steady_clock::now();
  take_stream_session(id);
  EXPECT_FALSE(caller_registry().find_token(*token));
  auto exit = log.wait_for("exit");
  ASSERT_FALSE(exit.is_null());
  EXPECT_TRUE(exit["reason"].is_null());  // ended by a signal
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
  auto r = ClaudeStreamDriver().prompt(id, "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "This Claude session is not running.");
}

TEST_F(StreamSessionTest, StartFailures) {
  StreamLaunch empty = launch();
  empty.argv.clear();
  EXPECT_EQ(start_stream_session(empty, log.sink()).error(), "No command to start.");

  StreamLaunch missing = launch();
  missing.argv = {box.path("no-such-claude").string()};
  EXPECT_EQ(start_stream_session(missing, log.sink()).error(),
            box.path("no-such-claude").string() + ": No such file or directory");

  box.set_env("FAKE_FAIL_AT_ONCE", "1");
  auto failed = start_stream_session(launch(), log.sink());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Claude did not start: ")) << failed.error();
  EXPECT_FALSE(find_stream_session(id));

  EXPECT_EQ(ClaudeStreamDriver().start({}).error(), "Claude Code starts through spawn_session.");
}

// The start answers the first message's failure, but Claude runs on and
// stays registered.
TEST_F(StreamSessionTest, AFirstMessageThatCannotBeSentLeavesTheSessionRunning) {
  StreamLaunch with_gone_file = launch("look at this");
  with_gone_file.files = {box.path("gone.png").string()};
  auto started = start_stream_session(with_gone_file, log.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->first_message_failed, "gone.png: the file is not there (moved or deleted?).");
  EXPECT_GT(started->pid, 1u);
  EXPECT_TRUE(stream_session_running(id));
  ASSERT_TRUE(find_stream_session(id));
  EXPECT_EQ(log.count("exit"), 0u);
}

TEST_F(StreamSessionTest, ANewStartReplacesTheOldSession) {
  ASSERT_TRUE(start_stream_session(launch(), log.sink()));
  testing::EventLog second;
  ASSERT_TRUE(start_stream_session(launch(), second.sink()));
  ASSERT_FALSE(log.wait_for("exit").is_null());
  EXPECT_TRUE(stream_session_running(id));
  take_stream_session(id);
  ASSERT_FALSE(second.wait_for("exit").is_null());
}

TEST(StreamFraming, LinesAreSplitSkippedAndEndedAsTheyCome) {
  testing::EventLog log;
  auto s = std::make_shared<StreamSession>();
  s->id = "framing";
  s->agent = "claude";
  s->sink = log.sink();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string huge(kMaxLineBytes + 1, ' ');
    std::string exact(kMaxLineBytes, ' ');
    exact.replace(0, 42, R"({"type":"result","subtype":"success"}     )");
    std::string text = "\n   \nnot json\n" + huge + "\n" + exact + "\n" +
                       R"({"type":"result","subtype":"success","stop_reason":"last"})";
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  read_stream_output(s, UniqueFd(fds[0]));
  writer.join();
  auto events = log.events();
  ASSERT_EQ(log.types(), (std::vector<std::string>{"turn_end", "turn_end", "exit"}));
  EXPECT_EQ(events[1]["stop_reason"], "last");
  EXPECT_EQ(s->stderr_tail, (std::deque<std::string>{"not json", "(a line longer than 64 MB was skipped)"}));
}

// A standard-error line too long to keep whole keeps its last part, cut
// between characters, so it and the lines after it stay in the tail. Read
// from a file, the reads come in whole buffers and the cut falls inside a
// character.
TEST(StreamFraming, ALongErrorLineKeepsWholeCharacters) {
  auto s = std::make_shared<StreamSession>();
  s->id = "errors";
  std::string line;
  for (int i = 0; i < 500'000; ++i) line += "\xe2\x82\xac";  // the euro sign, 3 bytes
  const std::string text = line + "\nlater\n";
  UniqueFd fd(::memfd_create("errors", 0));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  read_stream_errors(s, std::move(fd));
  ASSERT_EQ(s->stderr_tail.size(), 2u);
  EXPECT_LT(s->stderr_tail[0].size(), line.size());
  EXPECT_GE(s->stderr_tail[0].size(), kErrorLineKept - 2);
  EXPECT_EQ(s->stderr_tail[0].size() % 3, 0u);
  EXPECT_TRUE(line.ends_with(s->stderr_tail[0]));
  EXPECT_EQ(s->stderr_tail[1], "later");
}

}  // namespace
}  // namespace ondrel::claude_stream
