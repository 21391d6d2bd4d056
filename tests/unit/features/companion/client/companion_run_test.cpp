/*
 * Runs small shell commands in place of the tool, handing each a secret on its input, and checks
 * what comes back: the output with the secret masked and whether the run succeeded, or a sentence
 * when there is no result. Several cases are timed, since a slow tool or one that leaves a child
 * behind must not hold the caller.
 */
#include "features/companion/client/companion_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

using namespace ondrel;
using namespace std::chrono_literals;

TEST(CompanionRun, SecretOnInputOnly) {
  const std::string secret = "tok-1234567890abcdef";
  auto r = run_ondrel_with_input(process::Command::shell("read s; echo \"got $s\"; echo \"$s\" >&2"), secret, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  // Standard output comes first, then a line break, then the error output. When only one of them
  // has text, no line break is added, as "oops" shows below.
  EXPECT_EQ(r->output, "got [redacted]\n\n[redacted]\n");

  auto err_only = run_ondrel_with_input(process::Command::shell("echo oops >&2; exit 1"), secret, 5s);
  ASSERT_TRUE(err_only);
  EXPECT_FALSE(err_only->success);
  EXPECT_EQ(err_only->output, "oops\n");
  auto silent = run_ondrel_with_input(process::Command::argv("/bin/true"), secret, 5s);
  EXPECT_EQ(silent->output, "");
  EXPECT_TRUE(silent->success);

  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(run_ondrel_with_input(process::Command::argv("/bin/sleep", {"30"}), secret, 300ms),
            std::unexpected(std::string("it took too long")));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  t = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and holds it open for 30 seconds, so waiting for
  // the end of the output would run into the limit.
  auto bg = run_ondrel_with_input(process::Command::shell("sleep 30 & echo started"), secret, 10s);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 4s);
  EXPECT_EQ(run_ondrel_with_input(process::Command::argv("/no/ondrel"), secret, 1s),
            std::unexpected(std::string("ondrel did not start: No such file or directory")));
}

TEST(CompanionRun, ReadsWholeAndWordsOnlyAFailedStartAsOne) {
  // Two million bytes do not fit into a pipe at its usual size, so the output has to be read while
  // the tool still runs or its writes would block.
  auto big = run_ondrel_with_input(process::Command::shell("head -c 2000000 /dev/zero | tr '\\0' a"), "s", 20s);
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(big->success);
  EXPECT_EQ(big->output.size(), 2000000u);
  EXPECT_EQ(big->output.find_first_not_of('a'), std::string::npos);

  // A tool the system collects by itself cannot be asked about: that is the
  // answer, not a failed start.
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto lost = run_ondrel_with_input(process::Command::shell("exit 0"), "s", 20s);
  ::sigaction(SIGCHLD, &before, nullptr);
  // The old signal setting is back before this check, because a failed ASSERT leaves the test at
  // once and the setting holds for the whole process.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "No child processes");
}
