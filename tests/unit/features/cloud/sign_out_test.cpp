/*
 * Checks how this computer signs out of the cloud and sets its metrics upload through the
 * command-line tool. It goes from reading a finished run's words, through running a command under
 * time and output limits, to whole calls against a scripted tool. Success depends on the tool's
 * words as well as its exit code. Both whole calls need the connection lock and give up when
 * another holder keeps it.
 */
#include "features/cloud/sign_out.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;
using namespace std::chrono_literals;

// Wording is matched closely: with code 0, "Not connected to the cloud." is not_connected, while a
// bare "not connected" stays signed_out. An unknown command on the error stream with code 2 means
// outdated whatever its letter case; the same words on standard output with code 1 are just a
// failure.
TEST(CloudSignOut, ExplainsTheToolsWords) {
  struct Case {
    // When this is false the code and the words do not count: the last row has code 0 and "Signed
    // out." and still gives no_answer.
    bool exited;
    int code;
    const char* out;
    const char* err;
    const char* word;
  } cases[] = {
      {true, 0, "Signed out.", "", "signed_out"},
      {true, 0, "Not connected to the cloud.", "", "not_connected"},
      {true, 0, "Not connected. Nothing was removed.", "", "pending"},
      {true, 0, "not connected", "", "signed_out"},
      {true, 2, "", "error: UNKNOWN COMMAND 'disconnect'", "outdated"},
      {true, 2, "", "error: unknown subcommand", "outdated"},
      {true, 1, "", "The cloud did not end this instance.", "refused"},
      {true, 1, "unknown command", "", "failed"},
      {true, 3, "", "", "failed"},
      {false, 0, "Signed out.", "", "no_answer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sign_out_status(explain_cloud_cli_error(c.exited, c.code, c.out, c.err)), c.word) << c.out << c.err;
}

TEST(CloudSignOut, MetricsConfirmationLines) {
  const std::string dash = "\xE2\x80\x94";
  // One matching line among others is enough, once its line ending and outer spaces are dropped.
  // The value must be the one asked for, and the "already set" form needs the long dash, not a
  // hyphen.
  EXPECT_TRUE(metrics_upload_confirmed("note\r\n  Updated cloud.metrics_upload = true  \nmore", true));
  EXPECT_TRUE(metrics_upload_confirmed("cloud.metrics_upload is already set to false " + dash + " unchanged.", false));
  EXPECT_FALSE(metrics_upload_confirmed("cloud.metrics_upload is already set to true " + dash + " unchanged.", false));
  EXPECT_FALSE(metrics_upload_confirmed("cloud.metrics_upload is already set to true - unchanged.", true));
  EXPECT_FALSE(metrics_upload_confirmed("", true));
}

TEST(CloudSignOut, RunsAreBoundedAndKillsCount) {
  auto slow = run_ondrel_cloud_command(process::Command::argv("/bin/sh", {"-c", "echo started; sleep 30"}), 300ms);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->exited);
  auto killed = run_ondrel_cloud_command(process::Command::argv("/bin/sh", {"-c", "kill -9 $$"}), 5s);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exited);
  // The command writes 5,000,000 bytes against a cap of 1,048,576. Reaching the cap sets cut but
  // does not count as a kill, so exited stays true.
  auto big = run_ondrel_cloud_command(
      process::Command::argv("/bin/sh", {"-c", "head -c 5000000 /dev/zero | tr '\\0' x; echo; echo ' err ' >&2"}), 10s);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->exited);
  EXPECT_LE(big->stdout_text.size(), 1u << 20);
  EXPECT_TRUE(big->cut);
  EXPECT_EQ(big->stderr_text, "err");
  // A child collected elsewhere (SIGCHLD ignored) has a state nobody can
  // read: it counts as not ended by itself.
  auto was = std::signal(SIGCHLD, SIG_IGN);
  auto lost = run_ondrel_cloud_command(process::Command::argv("/bin/sh", {"-c", "exit 0"}), 5s);
  // The old handler goes back before the assertions, so a failed ASSERT cannot leave SIGCHLD
  // ignored for later tests.
  std::signal(SIGCHLD, was);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->exited);
  EXPECT_FALSE(lost->cut);
  // A program that cannot be started gives no result at all, unlike a killed one, which gives a
  // result with exited false.
  EXPECT_FALSE(run_ondrel_cloud_command(process::Command::argv("/no/such/program"), 1s));
}

TEST(CloudSignOut, SignOutAndMetricsThroughTheTool) {
  StandinWorld w;
  w.scenario(Json{{"cloud_account", {{"connected", true}, {"available", true}}}});
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "signed_out");
  // The order matters: the first sign-out changed the scripted tool's state, so the second finds
  // nothing to end.
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "not_connected");
  EXPECT_TRUE(cloud_metrics_upload(true));
  EXPECT_TRUE(cloud_metrics_upload(true));  // "already set … — unchanged."
  EXPECT_FALSE(connection_lock_held());

  w.scenario(Json{{"cloud_disconnect", {{"err", "error: unknown command 'disconnect'\n"}, {"exit", 2}}},
                  {"metrics_set", {{"out", "Saved.\n"}}}});
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "outdated");
  // "Saved." is not one of the confirmation lines, so the change counts as not made.
  EXPECT_EQ(cloud_metrics_upload(false).error(), "Ondrel did not change host metrics on this computer.");

  // Words past the output's cap are not there to read: the sign-out is no
  // success, even when the tool ended well.
  w.scenario(Json{{"cloud_disconnect", {{"out", std::string((1u << 20) + 16, 'x') + "\nNothing was removed\n"}}}});
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "failed");
  // A tool killed by a signal did not answer, however much it wrote first.
  w.scenario(Json{{"cloud_disconnect", {{"out", std::string((1u << 20) + 16, 'x')}, {"signal", SIGKILL}}}});
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "no_answer");

  // Another change holds the connection: both give up after 3 seconds
  // without starting the tool.
  {
    auto held = ConnectionLock::take();
    ASSERT_TRUE(held);
    auto runs = w.runs({"cloud", "disconnect"}).size();
    // Both calls wait at the same time, so the block takes about one waiting period and not two.
    // The futures are declared after the lock and so are destroyed before it is released.
    auto out = std::async(std::launch::async, [] { return cloud_sign_out(); });
    auto metrics = std::async(std::launch::async, [] { return cloud_metrics_upload(true); });
    EXPECT_EQ(sign_out_status(out.get()), "failed");
    EXPECT_EQ(metrics.get().error(), "Ondrel is busy with this computer's connection; try again in a moment.");
    EXPECT_EQ(w.runs({"cloud", "disconnect"}).size(), runs);
  }
  EXPECT_FALSE(connection_lock_held());

  // This step comes last because no later call could run the tool. The remembered location is
  // dropped too, before either call looks for the program.
  w.uninstall();
  forget_ondrel_location();
  EXPECT_EQ(sign_out_status(cloud_sign_out()), "not_installed");
  EXPECT_EQ(cloud_metrics_upload(true).error(), "Ondrel is not installed on this computer.");
}

}  // namespace
}  // namespace ondrel
