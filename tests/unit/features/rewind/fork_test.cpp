#include "features/rewind/fork.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "app_api/dispatch.hpp"
#include "support/command_call.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::rewind {
void register_commands(Dispatcher&);
namespace {

using testing::call_command;

constexpr const char* kOld = "aaaa-1111";
constexpr const char* kNew = "bbbb-2222";

// A conversation whose second message of the person ("again") is stamped T2;
// lines of the same stamp before it are not the person's own message.
std::string conversation() {
  return std::string(R"({"type":"summary","sessionId":"aaaa-1111","note":"x"})") + "\n" +
         R"({"type":"user","sessionId":"aaaa-1111","timestamp":"T1","message":{"content":"first"}})" + "\n" +
         R"({"type": "assistant", "sessionId": "aaaa-1111", "timestamp": "T1b", "message": {"content": []}})" + "\r\n" +
         "\n   \n" + "not json at all\n" +
         R"({"type":"user","sessionId":null,"timestamp":"T2","message":{"content":[{"type":"tool_result","content":"r"}]}})" +
         "\n" + R"({"type":"user","isMeta":true,"timestamp":"T2","message":{"content":"meta"}})" + "\n" +
         R"({"type":"user","isSidechain":true,"sessionId":"aaaa-1111","timestamp":"T2","message":{"content":"side"}})" +
         "\n" +
         R"({"type":"user","sessionId":"aaaa-1111","timestamp":"T2","message":{"content":[{"type":"text","text":"again"}]}})" +
         "\n" + R"({"type":"assistant","sessionId":"aaaa-1111","timestamp":"T3","message":{"content":"later"}})";
}

struct ForkBox : ondrel::testing::Sandbox {
  ForkBox() {
    set_env("CLAUDE_CONFIG_DIR", path("claude").string());
    transcript = write("claude/projects/-work-app/" + std::string(kOld) + ".jsonl", conversation());
  }
  std::filesystem::path transcript;
  std::filesystem::path copy(const std::string& id = kNew) const { return transcript.parent_path() / (id + ".jsonl"); }
};

TEST(TranscriptFork, CopiesEverythingBeforeThePersonsMessageUnderTheNewId) {
  ForkBox box;
  Dispatcher d;
  register_commands(d);
  const Json args{{"cwd", "/work/app"}, {"sid", kOld}, {"ts", "T2"}, {"newSid", kNew}};
  auto forked = call_command(d, "rewind_fork_claude", args);
  ASSERT_TRUE(forked.ok) << forked.text;
  // Every user and assistant line before the cut counts (the meta and
  // side-chain ones too); the summary does not.
  EXPECT_EQ(forked.value(), (Json{{"kept", 5}}));
  EXPECT_EQ(
      box.read("claude/projects/-work-app/" + std::string(kNew) + ".jsonl"),
      std::string(R"({"type":"summary","sessionId":"bbbb-2222","note":"x"})") + "\n" +
          R"({"type":"user","sessionId":"bbbb-2222","timestamp":"T1","message":{"content":"first"}})" + "\n" +
          R"({"type":"assistant","sessionId":"bbbb-2222","timestamp":"T1b","message":{"content":[]}})" + "\n" +
          "not json at all\n" +
          R"({"type":"user","sessionId":"bbbb-2222","timestamp":"T2","message":{"content":[{"type":"tool_result","content":"r"}]}})" +
          "\n" + R"({"type":"user","isMeta":true,"timestamp":"T2","message":{"content":"meta"}})" + "\n" +
          R"({"type":"user","isSidechain":true,"sessionId":"bbbb-2222","timestamp":"T2","message":{"content":"side"}})" +
          "\n");
  struct stat st{};
  ASSERT_EQ(::stat(box.copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(box.read("claude/projects/-work-app/" + std::string(kOld) + ".jsonl"), conversation());

  // The same new id again fails and leaves the first copy as it was.
  const std::string first = box.read("claude/projects/-work-app/" + std::string(kNew) + ".jsonl");
  auto again = call_command(d, "rewind_fork_claude", args);
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(again.text.starts_with("File exists")) << again.text;
  EXPECT_EQ(box.read("claude/projects/-work-app/" + std::string(kNew) + ".jsonl"), first);
  // Nothing is left behind beside the transcripts.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.transcript.parent_path()),
                          std::filesystem::directory_iterator()),
            2);
}

// Every line before the cut message stays, whatever its type; only the
// message and what follows it are cut.
TEST(TranscriptFork, EveryLineBeforeTheCutMessageStays) {
  ondrel::testing::Sandbox box;
  const std::string kept = std::string(R"({"type":"file-history-snapshot","messageId":"u1"})") + "\n" +
                           R"({"type":"user","uuid":"u1","timestamp":"T1","message":{"content":"first"}})" + "\n" +
                           R"({"type":"assistant","uuid":"a1","timestamp":"T1b","message":{"content":"ok"}})" + "\n";
  const auto path = box.write(
      "t.jsonl", kept + R"({"type":"file-history-snapshot","messageId":"u2"})" + "\n" +
                     R"({"type":"api-request-blob","message":{"content":"again"}})" + "\n" +
                     R"({"type":"ai-title","aiTitle":"x"})" + "\n" + R"({"type":"api-request","tail":["h"]})" + "\n" +
                     R"({"type":"file-history-snapshot","messageId":"other"})" + "\n" +
                     R"({"type":"user","uuid":"u2","timestamp":"T2","message":{"content":"again"}})" + "\n");
  auto forked = fork_transcript_file(path.string(), "T2", kNew);
  ASSERT_TRUE(forked) << forked.error().sentence;
  EXPECT_EQ(forked->kept, 2u);
  EXPECT_EQ(box.read(std::string(kNew) + ".jsonl"),
            kept + R"({"type":"file-history-snapshot","messageId":"u2"})" + "\n" +
                R"({"type":"api-request-blob","message":{"content":"again"}})" + "\n" +
                R"({"type":"ai-title","aiTitle":"x"})" + "\n" + R"({"type":"api-request","tail":["h"]})" + "\n" +
                R"({"type":"file-history-snapshot","messageId":"other"})" + "\n");
}

// A line nested deeper than any reader takes is copied as written, like a
// line that is no JSON at all; the copy is a new file of mode 0600.
TEST(TranscriptFork, ADeeplyNestedLineIsCopiedAsItIs) {
  ondrel::testing::Sandbox box;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string first = R"({"type":"user","uuid":"u1","timestamp":"T1","message":{"content":"first"}})";
  const auto path = box.write(
      "t.jsonl", first + "\n" + deep + "\n" +
                     R"({"type":"user","uuid":"u2","timestamp":"T2","message":{"content":"again"}})" + "\n");
  auto forked = fork_transcript_file(path.string(), "T2", kNew);
  ASSERT_TRUE(forked) << forked.error().sentence;
  EXPECT_EQ(box.read(std::string(kNew) + ".jsonl"), first + "\n" + deep + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(box.path(std::string(kNew) + ".jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second fork under the same new id finds the file there.
  auto again = fork_transcript_file(path.string(), "T2", kNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sentence, "File exists (os error 17)");
}

TEST(TranscriptFork, RefusalsAndTheFirstMessageLeaveNoFile) {
  ForkBox box;
  struct Case {
    std::string cwd, sid, ts, new_sid, answer;
  } cases[] = {
      {"/work/app", kOld, "T1", kNew, R"({"kept":0})"},
      {"/work/app", kOld, "T9", kNew, "That message is not in the session's transcript any more."},
      {"/work/app", kOld, "T1b", kNew, "That message is not in the session's transcript any more."},
      {"/work/app", "aaaa-0000", "T1", kNew, "This session has no transcript to go back in."},
      {"/work/app", "../etc", "T1", kNew, "bad session id"},
      {"/work/app", kOld, "T1", "", "bad session id"},
      {"/work/app", kOld, "T1", std::string(65, 'a'), "bad session id"},
      {"/work/app", kOld, "T1", "bbbb/../x", "bad session id"},
  };
  for (const auto& c : cases) {
    auto got = fork_claude_transcript(c.cwd, c.sid, c.ts, c.new_sid);
    EXPECT_EQ(got ? got->dump() : got.error().sentence, c.answer) << c.ts << " " << c.sid << " " << c.new_sid;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.transcript.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  // A transcript moved to another project folder is still found.
  std::filesystem::rename(box.transcript.parent_path(), box.path("claude/projects/-elsewhere"));
  EXPECT_EQ(fork_claude_transcript("/work/app", kOld, "T2", kNew).value(), (Json{{"kept", 5}}));
}

TEST(TranscriptFork, TextThatIsNotUtf8IsRefusedAnywhereInTheFile) {
  ForkBox box;
  box.write("claude/projects/-work-app/" + std::string(kOld) + ".jsonl", conversation() + "\n\xff\xfe\n");
  auto got = fork_claude_transcript("/work/app", kOld, "T2", kNew);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sentence, "stream did not contain valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(box.copy()));
}

// A transcript the system will not read, or a folder that takes no copy,
// keeps the system's sentence with its code; with no message to keep, the
// folder is never asked for one.
TEST(TranscriptFork, AFileTheSystemRefusesCarriesItsCode) {
  ForkBox box;
  // Its lines are read, but /proc/self/fd takes no new file for the copy.
  const int fd = ::open(box.transcript.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
  const Failure missing{ErrorCode::missing, "No such file or directory (os error 2)"};
  const std::pair<std::string, Failure> cases[] = {
      {(testing::folder_never_there() / "t.jsonl").string(), missing},
      {through_proc, missing},
  };
  for (const auto& [transcript, failure] : cases) {
    auto got = fork_transcript_file(transcript, "T2", kNew);
    ASSERT_FALSE(got) << transcript;
    EXPECT_EQ(got.error(), failure) << transcript;
  }
  // A folder where the transcript should be: the read's own error.
  auto folder = fork_transcript_file(box.path("claude").string(), "T2", kNew);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sentence, "Is a directory (os error 21)");
  auto first = fork_transcript_file(through_proc, "T1", kNew);
  ::close(fd);
  ASSERT_TRUE(first) << first.error().sentence;
  EXPECT_EQ(first->kept, 0u);
}

}  // namespace
}  // namespace ondrel::rewind
