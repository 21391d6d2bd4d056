// Process listings read from ps, the shared snapshot cache, and the login
// PATH probe.
#include "features/session_lifecycle/process_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "features/term_agent/term_agent.hpp"
#include "support/fake_clock.hpp"
#include "support/sandbox.hpp"

namespace ondrel::lifecycle {
namespace {

using testing::Sandbox;

// Tests the reading of ps output into a child-to-parent map, the walk from a process down to its
// descendants, and the cache that lets many callers share one ps run. The first test uses fixed
// text, the second real processes, and the third puts a counting ps first on PATH and moves a fake
// clock.
TEST(ProcessList, ParentTableSkipsWhatDoesNotRead) {
  // The header, the line without a parent and the line starting with x are skipped. +11 reads as
  // 11, the command text is ignored, and the later line for 10 wins, giving parent 2.
  auto t = parse_process_parents("  PID  PPID\n  10   1\r\n+11 10 S+ bash -l\n12\nx 3\n10 2\n");
  EXPECT_EQ(t, (std::map<uint32_t, uint32_t>{{10, 2}, {11, 10}}));
}

TEST(ProcessList, TreeOfALiveProcessAndOfNone) {
  auto child = process::spawn(process::Command::argv("sleep", {"600"}), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Null);
  ASSERT_TRUE(child);
  auto tree = list_process_tree(static_cast<uint32_t>(::getpid()));
  // The process asked about comes first in its own tree.
  EXPECT_EQ(tree.front(), static_cast<uint32_t>(::getpid()));
  EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<uint32_t>(child->pid())), tree.end());
  EXPECT_EQ(list_process_tree(static_cast<uint32_t>(child->pid())),
            std::vector<uint32_t>{static_cast<uint32_t>(child->pid())});
  child->kill_group(SIGKILL);
  child->wait();
  // This number is above any Linux process id, yet the answer still holds the id asked for.
  EXPECT_EQ(list_process_tree(4000000000u), std::vector<uint32_t>{4000000000u});
  EXPECT_EQ(read_process_parents().at(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getppid()));
}

TEST(ProcessList, ABurstOfLookupsRunsPsOnce) {
  Sandbox box;
  box.mkdir("bin");
  const auto count = box.path("count");
  // The wrapper adds one line per run, then hands over to the real ps by its full path, as a bare
  // name would find the wrapper again.
  testing::write_text(box.path("bin/ps"), "#!/bin/sh\necho x >> '" + count.string() + "'\nexec /bin/ps \"$@\"\n");
  ::chmod(box.path("bin/ps").c_str(), 0755);
  testing::EnvGuard path("PATH", box.path("bin").string() + ":" + std::getenv("PATH"));
  // Past the life of whatever snapshot an earlier test left.
  testing::FakeClock clock;
  clock.advance(std::chrono::milliseconds(1100));
  std::vector<std::thread> burst;
  // Four threads make five lookups each with the same time, so 20 lookups must share one snapshot
  // and leave a single x.
  for (int i = 0; i < 4; ++i)
    burst.emplace_back([now = clock.now()] {
      for (int k = 0; k < 5; ++k) EXPECT_NE(*local_process_table(now), "");
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(testing::read_text(count), "x\n");
}

}  // namespace
}  // namespace ondrel::lifecycle
