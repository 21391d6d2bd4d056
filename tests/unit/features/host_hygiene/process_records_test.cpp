#include "features/host_hygiene/process_records.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "support/sandbox.hpp"

namespace ondrel::host_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::write_text;

TEST(PidFile, ReadsOnlyWholeRecords) {
  auto ok = parse_pid_file(R"({"run":"7-1","pids":[{"pid":12,"start":"Mon","session":"a"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->run, "7-1");
  ASSERT_EQ(ok->pids.size(), 1u);
  EXPECT_EQ(ok->pids[0].pid, 12u);
  EXPECT_EQ(pid_file_text(*ok), R"({"run":"7-1","pids":[{"pid":12,"start":"Mon","session":"a"}]})");
  for (const char* bad : {R"({"pids":[]})", R"({"run":"x"})", "not json", R"({"run":"x","pids":[{"pid":-1}]})"})
    EXPECT_FALSE(parse_pid_file(bad)) << bad;
}

TEST(KeeperSockets, NameRule) {
  EXPECT_TRUE(is_keeper_socket_name("0123456789abcdef.sock"));
  EXPECT_TRUE(is_keeper_socket_name("0123456789ABCDEF.sock"));
  for (const char* bad : {"0123456789abcde.sock", "0123456789abcdef0.sock", "0123456789abcdeg.sock",
                          "0123456789abcdef.SOCK", "0123456789abcdef.json"})
    EXPECT_FALSE(is_keeper_socket_name(bad)) << bad;
}

TEST(SignalProcessGroup, SignalsTheGroupAndRefusesOddNames) {
  auto child = process::spawn(process::Command::argv("sleep", {"300"}), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Null);
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  for (const char* bad : {"", "-9", "H UP", "HUP;"}) signal_process_group(bad, pid);
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(0)));
  signal_process_group("TERM", pid);
  auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

struct Seeded : Sandbox {
  fs::path data = mkdir("data");
  void seed(const std::string& run, const std::vector<PidRec>& recs) {
    write_text(data / kPidFileName, pid_file_text({run, recs}));
  }
};

// A record of an earlier run is hung up only while the same process runs.
TEST(HangUp, OnlyProcessesThatStillRunUnchanged) {
  Seeded s;
  auto a = process::spawn(process::Command::argv("sleep", {"300"}), process::Stdio::Null, process::Stdio::Null,
                          process::Stdio::Null);
  auto b = process::spawn(process::Command::argv("sleep", {"300"}), process::Stdio::Null, process::Stdio::Null,
                          process::Stdio::Null);
  ASSERT_TRUE(a && b);
  auto start_a = process_start_time(a->pid());
  auto start_b = process_start_time(b->pid());
  ASSERT_TRUE(start_a && start_b);
  // A pid that is gone: a child that has ended and was reaped.
  auto gone = process::spawn(process::Command::argv("true"), process::Stdio::Null, process::Stdio::Null,
                             process::Stdio::Null);
  ASSERT_TRUE(gone);
  const auto gone_pid = static_cast<uint32_t>(gone->pid());
  gone->wait();

  s.seed("1-1", {{static_cast<uint32_t>(a->pid()), *start_a, "a"},
                 {static_cast<uint32_t>(b->pid()), "Thu Jan  1 00:00:00 1970", "b"},
                 {gone_pid, *start_a, "g"},
                 {1, "x", "init"}});
  EXPECT_EQ(hang_up_earlier_run(s.data, s.data / "kept", {}), 1u);
  auto ended = a->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGHUP);
  EXPECT_FALSE(b->wait_for(std::chrono::milliseconds(0)));

  // This run's own live processes are spared; a file of this run hangs up nothing.
  s.seed("1-1", {{static_cast<uint32_t>(b->pid()), *start_b, "b"}});
  EXPECT_EQ(hang_up_earlier_run(s.data, s.data / "kept", {{"b", static_cast<uint32_t>(b->pid())}}), 0u);
  s.seed(run_id(), {{static_cast<uint32_t>(b->pid()), *start_b, "b"}});
  EXPECT_EQ(hang_up_earlier_run(s.data, s.data / "kept", {}), 0u);
  EXPECT_FALSE(b->wait_for(std::chrono::milliseconds(0)));
  b->kill_group(SIGKILL);
  b->wait();
}

// A file that does not read counts as no records: it is left where it is,
// byte for byte, and a pass with nothing live does not replace it.
TEST(HangUp, UnreadableFileCountsAsNoneAndStays) {
  for (const char* text : {"x", "{", R"({"pids":[]})", R"({"run":"1-1"})"}) {
    SCOPED_TRACE(text);
    Seeded s;
    reset_process_table();
    write_text(s.data / kPidFileName, text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hang_up_earlier_run(s.data, s.data / "kept", {}), 0u);
    record_live_processes(s.data, {}, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text(s.data / kPidFileName), text);
    EXPECT_FALSE(fs::exists(s.data / (std::string(kPidFileName) + ".damaged")));
  }
}

TEST(RecordLive, AtMost64AndNoRewriteWithoutChange) {
  Seeded s;
  reset_process_table();
  const auto self = static_cast<uint32_t>(::getpid());
  LiveProcesses live;
  for (int i = 0; i < 70; ++i) live.emplace_back("s" + std::to_string(i), self);
  live.emplace_back("gone", 999999999u);  // no start time: not recorded
  record_live_processes(s.data, live, false);
  auto file = parse_pid_file(read_text(s.data / kPidFileName));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->run, run_id());
  ASSERT_EQ(file->pids.size(), kMaxPidRecords);
  EXPECT_EQ(file->pids[0].session, "s0");
  EXPECT_EQ(file->pids[63].session, "s63");

  // Nothing changed, nothing hung up, the file exists: it stays as it is.
  write_text(s.data / kPidFileName, "edited");
  record_live_processes(s.data, live, false);
  EXPECT_EQ(read_text(s.data / kPidFileName), "edited");
  // Something hung up: written again.
  record_live_processes(s.data, live, true);
  EXPECT_TRUE(parse_pid_file(read_text(s.data / kPidFileName)));
  reset_process_table();
}

TEST(KeptSessions, YoungOrKnownKeepersAreLeftAlone) {
  Sandbox box;
  fs::path kept = box.mkdir("kept");
  // A socket name that no keeper answers, made just now: a keeper may still
  // be starting there, so it is not even reached.
  write_text(kept / "0123456789abcdef.sock", "");
  EXPECT_EQ(end_unknown_kept_sessions(kept, {"some-session"}), 0u);
  EXPECT_TRUE(fs::exists(kept / "0123456789abcdef.sock"));
  EXPECT_EQ(keeper_socket_keys(kept), std::vector<std::string>{"0123456789abcdef"});
}

}  // namespace
}  // namespace ondrel::host_hygiene
