#include "features/updates/update_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

Guard guard(const fs::path& data, GuardPhase phase) {
  Guard g;
  g.from = "0.5.1";
  g.to = "0.5.2";
  g.target = data / "bin" / "ondrel-workspace";
  g.kept = update_kept_path(data) / "ondrel-workspace";
  g.phase = phase;
  return g;
}

}  // namespace

TEST(UpdateGuard, StartStepMovesThePhaseForTheRunningVersion) {
  struct Case {
    GuardPhase phase;
    const char* running;
    GuardPhase expect;
    std::optional<uint32_t> pid;
    bool kept_remains;
  } cases[] = {
      {GuardPhase::Armed, "0.5.2", GuardPhase::Started, 42, true},
      {GuardPhase::Armed, "0.5.1", GuardPhase::Reported, std::nullopt, false},
      {GuardPhase::Armed, "0.9.9", GuardPhase::Armed, std::nullopt, true},
      {GuardPhase::Quit, "0.5.2", GuardPhase::Started, 42, true},
      {GuardPhase::Started, "0.5.1", GuardPhase::Started, std::nullopt, true},
      {GuardPhase::RollingBack, "0.5.1", GuardPhase::RolledBack, std::nullopt, true},
      {GuardPhase::RolledBack, "0.5.2", GuardPhase::RolledBack, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const auto& data = sb.root;
    write_text(update_kept_path(data) / "ondrel-workspace", "old");
    write_text(data / "bin" / "ondrel-workspace", "new");
    ASSERT_TRUE(write_guard(data, guard(data, c.phase)));
    guard_on_start(data, c.running, 42);
    auto g = read_guard(data);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->phase, c.expect) << c.running;
    EXPECT_EQ(g->pid, c.pid) << c.running;
    EXPECT_EQ(fs::exists(update_kept_path(data)), c.kept_remains) << c.running;
    if (c.expect == GuardPhase::RolledBack && c.phase == GuardPhase::RollingBack) {
      EXPECT_EQ(g->skip, "0.5.2");
    }
  }
}

TEST(UpdateGuard, RollbackIsLeftAloneWhileARestoreHoldsItsLock) {
  Sandbox sb;
  const auto& data = sb.root;
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::RollingBack)));
  int fd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t child = fork();
  if (child == 0) {
    // Another process holds the restore lock.
    int cfd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY);
    flock(cfd, LOCK_EX);
    sleep(5);
    _exit(0);
  }
  usleep(200'000);
  guard_on_start(data, "0.5.1", 1);
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::RollingBack);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(fd);
}

TEST(UpdateGuard, ExitStepAndRecordChecks) {
  Sandbox sb;
  const auto& data = sb.root;
  auto g = guard(data, GuardPhase::Started);
  g.pid = 7;
  ASSERT_TRUE(write_guard(data, g));
  guard_on_run_event(data, "0.5.1");
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Started);
  guard_on_run_event(data, "0.5.2");
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Quit);
  EXPECT_EQ(read_guard(data)->pid, std::nullopt);
  // A kept copy outside <data>/update/kept, or a relative target, is no guard.
  for (auto bad : {data / "update" / "kept2" / "x", data / "update" / "kept" / ".." / "x"}) {
    g.kept = bad;
    ASSERT_TRUE(write_guard(data, g));
    EXPECT_FALSE(read_guard(data)) << bad;
    EXPECT_TRUE(fs::exists(data / "update" / "guard.json.damaged")) << bad;
  }
  g = guard(data, GuardPhase::Armed);
  g.target = "relative/app";
  ASSERT_TRUE(write_guard(data, g));
  EXPECT_FALSE(read_guard(data));
}

TEST(UpdateGuard, InterruptedSwapIsRepaired) {
  Sandbox sb;
  const auto& dir = sb.root;
  write_text(dir / ".app.restore", "good");
  write_text(dir / ".app.failed", "bad");
  recover_interrupted_swap(dir / "app");
  EXPECT_TRUE(fs::exists(dir / "app"));
  EXPECT_FALSE(fs::exists(dir / ".app.restore"));
  EXPECT_FALSE(fs::exists(dir / ".app.failed"));
  std::ifstream in(dir / "app");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "good");
}
