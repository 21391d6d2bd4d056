/*
 * Covers what the application and a session's keeper agree on: host choice, frame bytes, the key
 * that names a session's files, and the meta file. The liveness test changes one condition at a
 * time around a working set of files and processes, so each refusal has a single cause.
 */
#include "features/terminals/keeper/keeper_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "features/terminals/sessions.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;

TEST(TerminalCommands, FirstValidHostAndKeeperFrames) {
  // A first value of "local" settles the choice; the second is not tried.
  EXPECT_EQ(first_valid_host("local", "box"), std::nullopt);
  EXPECT_EQ(first_valid_host(std::nullopt, "-box"), std::nullopt);
  EXPECT_EQ(first_valid_host(std::nullopt, "me@box-1.lan_2"), "me@box-1.lan_2");
  EXPECT_EQ(first_valid_host("a", "b"), "a");

  // One byte of kind, a four-byte big-endian length (4), then two big-endian 16-bit numbers. The
  // explicit size 9 keeps the zero bytes in the expected string.
  EXPECT_EQ(encode_resize_frame(0x0102, 0x0304), std::string("\x01\x00\x00\x00\x04\x01\x02\x03\x04", 9));
  EXPECT_EQ(encode_keeper_frame(2, ""), std::string("\x02\x00\x00\x00\x00", 5));
  // BLAKE3("abc") begins 6437b3ac38465133.
  EXPECT_EQ(keeper_key("abc"), "6437b3ac38465133");
  EXPECT_EQ(keeper_key("abc").size(), 16u);
}

TEST(TerminalCommands, KeeperIsLiveOnlyForALiveKeeperOfThisBuild) {
  ondrel::testing::Sandbox sb;
  const auto& dir = sb.root;
  // Forked copies of this program stand in for a keeper and its child.
  auto fork_sleeper = [] {
    // The copy sleeps until a signal kills it, so the test must kill and reap both.
    pid_t p = fork();
    if (p == 0) {
      pause();
      _exit(0);
    }
    return p;
  };
  pid_t keeper = fork_sleeper(), child = fork_sleeper();
  const std::string key = keeper_key("sess-1");
  auto meta = [&](const std::string& id, long k) {
    return R"({"v":3,"id":")" + id + R"(","keeper":)" + std::to_string(k) + R"(,"child":)" + std::to_string(child) +
           R"(,"resume":1})";
  };
  sb.write(key + ".json", meta("sess-1", keeper));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "no socket file";
  // An empty ordinary file is enough: the check doesn't connect to the socket.
  sb.write(key + ".sock", "");
  EXPECT_TRUE(keeper_is_live(dir, "sess-1"));
  EXPECT_FALSE(keeper_is_live(dir, "sess-2"));
  sb.write(key + ".json", meta("sess-other", keeper));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "names another session";
  sb.write(key + ".json", meta("sess-1", getpid()));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "the keeper is this process";
  // Restores the good meta, so the dead child is the only reason left to refuse.
  sb.write(key + ".json", meta("sess-1", keeper));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "its child is gone";
  kill(keeper, SIGKILL);
  waitpid(keeper, nullptr, 0);
  remove_keeper_files(dir, key);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// `keeper`, `child` and `resume` are u32: a value out of that range is no
// meta at all, so a keeper it describes is never asked to hand over.
TEST(TerminalCommands, KeeperMetaNumbersAreU32) {
  struct Case {
    const char* tail;  // after "v", "id"
    bool reads;
  };
  // 4294967295 is the largest 32-bit value and reads; 4294967296 is one past it and does not.
  for (const auto& [tail, reads] :
       {Case{R"("keeper":4294967295,"child":2,"resume":1)", true}, Case{R"("keeper":7,"child":2)", true},
        Case{R"("keeper":7,"child":2,"resume":-1)", false}, Case{R"("keeper":7,"child":2,"resume":4294967296)", false},
        Case{R"("keeper":-1,"child":2,"resume":1)", false},
        Case{R"("keeper":7,"child":4294967296,"resume":1)", false}}) {
    auto meta = parse_keeper_meta(std::string(R"({"v":3,"id":"s",)") + tail + "}");
    EXPECT_EQ(meta.has_value(), reads) << tail;
    // Only the case without "resume" gets here; a missing value reads as 0.
    if (meta && std::string_view(tail).find("resume") == std::string_view::npos) {
      EXPECT_EQ(meta->resume, 0);
    }
  }
}
