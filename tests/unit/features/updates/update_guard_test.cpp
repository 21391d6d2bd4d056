/*
 * Follows the guard record in update/guard.json through an update and its rollback. Most tests
 * write a record in some phase, run one step and read the file back, because the phase on disk is
 * what separate processes share: the application as it starts and exits, and the watcher that
 * rolls back. Around it stand the kept copy, which must be complete before the guard is armed, the
 * swap of program files with its repair, and the locks guard.lock and restore.lock. Reading is
 * strict: a record that breaks the rules counts as no guard.
 */
#include "features/updates/update_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "features/updates/update_client.hpp"
#include "features/updates/update_watch.hpp"
#include "guard_fixture.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

Guard guard(const fs::path& data, GuardPhase phase) {
  return ondrel::testing::test_guard(data, phase, "ondrel-workspace", "0.5.1", "0.5.2");
}

}  // namespace

TEST(UpdateGuard, StartStepMovesThePhaseForTheRunningVersion) {
  // Armed or Quit seen by the new version becomes Started with its pid. Armed seen by the old
  // version means the update did not take hold, so the guard is closed and the copy deleted. A
  // version that is neither, 0.9.9, changes nothing.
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
    // Finishing a rollback also records the version that failed, 0.5.2, as the one to skip. The
    // row that is already RolledBack is left out, as the step does not touch it.
    if (c.expect == GuardPhase::RolledBack && c.phase == GuardPhase::RollingBack) {
      EXPECT_EQ(g->skip, "0.5.2");
    }
  }
}

TEST(UpdateGuard, RollbackIsLeftAloneWhileARestoreHoldsItsLock) {
  Sandbox sb;
  const auto& data = sb.root;
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::RollingBack)));
  // Creates the lock file before the fork, because the child opens it without O_CREAT.
  int fd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t child = fork();
  if (child == 0) {
    // Another process holds the restore lock.
    int cfd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY);
    flock(cfd, LOCK_EX);
    sleep(5);
    // Ends the child at once, without running exit handlers or the rest of the test a second time
    // in the copied process.
    _exit(0);
  }
  // Gives the child time to take the lock before the step runs.
  usleep(200'000);
  guard_on_start(data, "0.5.1", 1);
  // With the lock free, the same call moves the record to RolledBack, as the table in the test
  // above shows. Here the held lock means a restore is still at work, so the phase must stay.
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
  // An exit of the old version does not concern this guard. An exit of the new one moves Started
  // to Quit and clears the pid, which no longer names a live process.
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
    // The file is valid JSON that breaks a rule, so it stays where it is and is not set aside as
    // damaged.
    EXPECT_TRUE(fs::exists(data / "update" / "guard.json")) << bad;
    EXPECT_FALSE(fs::exists(data / "update" / "guard.json.damaged")) << bad;
  }
  // Starts from a fresh record, since the loop left a bad kept path in g and the relative target
  // must be the sole fault.
  g = guard(data, GuardPhase::Armed);
  g.target = "relative/app";
  ASSERT_TRUE(write_guard(data, g));
  EXPECT_FALSE(read_guard(data));
}

TEST(UpdateGuard, InterruptedSwapIsRepaired) {
  Sandbox sb;
  const auto& dir = sb.root;
  // The state after a stop halfway through a swap: the target is gone, the version taken out waits
  // as .app.failed and the good copy as .app.restore. The repair prefers the good copy and clears
  // both side files.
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

TEST(UpdateGuard, KeepingACopyArmsTheGuardPrivately) {
  Sandbox sb;
  const auto data = sb.mkdir("data");
  // Nothing to keep: no guard is written.
  EXPECT_EQ(keep_last_good_copy(data, "0.5.2", "0.5.3", std::nullopt), false);
  EXPECT_FALSE(fs::exists(data / "update" / "guard.json"));

  // The distinct ending after 300,000 equal bytes shows up a copy that was cut short.
  const auto app = sb.write("apps/Ondrel.AppImage", std::string(300'000, 'x') + "tail");
  fs::permissions(app, fs::perms(0755));
  ASSERT_EQ(keep_last_good_copy(data, "0.5.2", "0.5.3", app), true);
  auto g = read_guard(data);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->phase, GuardPhase::Armed);
  EXPECT_EQ(g->from, "0.5.2");
  EXPECT_EQ(g->to, "0.5.3");
  EXPECT_EQ(g->target, app.string());
  EXPECT_EQ(g->kept, (update_kept_path(data) / "Ondrel.AppImage").string());
  EXPECT_TRUE(g->attach);
  EXPECT_EQ(ondrel::testing::read_text(g->kept), ondrel::testing::read_text(app));
  // The mask takes in the setuid, setgid and sticky bits as well, so the copy must have exactly
  // 0755. The folders around it are open to the owner alone.
  EXPECT_EQ(ondrel::testing::mode_of(g->kept) & 07777, 0755u);
  EXPECT_EQ(ondrel::testing::mode_of(data / "update") & 07777, 0700u);
  EXPECT_EQ(ondrel::testing::mode_of(update_kept_path(data)) & 07777, 0700u);
  EXPECT_EQ(ondrel::testing::mode_of(data / "update" / "guard.json") & 07777, 0600u);
  // Written pretty-printed, without a final line feed.
  const std::string text = ondrel::testing::read_text(data / "update" / "guard.json");
  EXPECT_TRUE(text.starts_with("{\n  \"") && text.ends_with("\n}")) << text;
}

// The update folder may be a link to a folder elsewhere: that folder is
// the one made private.
TEST(UpdateGuard, ALinkedUpdateFolderIsMadePrivate) {
  Sandbox sb;
  const auto data = sb.mkdir("data");
  const auto real = sb.mkdir("elsewhere");
  // Starts open to others, so 0700 below can come just from update_dir. The mode is read from the
  // real folder, not from the link.
  fs::permissions(real, fs::perms(0755));
  fs::create_directory_symlink(real, data / "update");
  ASSERT_TRUE(update_dir(data));
  EXPECT_EQ(ondrel::testing::mode_of(real) & 07777, 0700u);
}

TEST(UpdateGuard, SkippedVersionSurvivesOtherUpdatesOnly) {
  Sandbox sb;
  const auto data = sb.mkdir("data");
  const auto app = sb.write("apps/app", "bin");
  auto g = guard(data, GuardPhase::Reported);
  g.skip = "0.5.3";
  ASSERT_TRUE(write_guard(data, g));
  ASSERT_TRUE(keep_last_good_copy(data, "0.5.2", "0.5.4", app));
  // The update goes to 0.5.4, so the skip of 0.5.3 is carried over. Updating to 0.5.3 itself,
  // below, drops it, since that version is now being installed after all.
  EXPECT_EQ(read_guard(data)->skip, "0.5.3");
  ASSERT_TRUE(keep_last_good_copy(data, "0.5.2", "0.5.3", app));
  EXPECT_EQ(read_guard(data)->skip, std::nullopt);
}

TEST(UpdateGuard, KeepingACopyCarriesTheSkipWrittenWhileItCopied) {
  Sandbox sb;
  const auto data = sb.mkdir("data");
  const auto app = sb.write("apps/app", "bin");
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::Reported)));
  // Held in an optional so that the lock can be released in the middle of the test. Until then the
  // keeper thread cannot finish its record.
  std::optional<UpdateLock> held(std::in_place, data, "guard.lock", true);
  ASSERT_TRUE(held->held());
  std::thread keeper([&] { EXPECT_TRUE(keep_last_good_copy(data, "0.5.2", "0.5.4", app)); });
  // Lets the keeper get as far as the lock, so that the skip below is written after it has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A watcher's outcome lands while the copy is made.
  auto g = guard(data, GuardPhase::Reported);
  g.skip = "0.5.3";
  ASSERT_TRUE(write_guard(data, g));
  held.reset();
  keeper.join();
  // The keeper must read the old record under the lock, just before it writes its own. A skip
  // value taken before copying would be empty here, and the armed record would lose 0.5.3.
  auto armed = read_guard(data);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->phase, GuardPhase::Armed);
  EXPECT_EQ(armed->skip, "0.5.3");
}

TEST(UpdateGuard, ForeignRecordShapesAreNoGuard) {
  Sandbox sb;
  const auto& data = sb.root;
  const std::string target = (data / "bin" / "Ondrel.AppImage").string();
  const std::string kept = (update_kept_path(data) / "Ondrel.AppImage").string();
  // Leaves out pid, skip, why and attach: a record without them is still a valid guard.
  auto object = [&](const std::string& phase) {
    return R"({"from": "0.5.1", "to": "0.5.2", "target": ")" + target + R"(", "kept": ")" + kept + R"(", "phase": )" +
           phase + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"object", object(R"("armed")"), true},
      {"array by position", R"(["0.5.1", "0.5.2", ")" + target + R"(", ")" + kept + R"(", "armed"])", false},
      {"phase as a one-key object", object(R"({"armed": null})"), false},
      {"unknown phase", object(R"("done")"), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    write_text(data / "update" / "guard.json", c.text);
    EXPECT_EQ(read_guard(data).has_value(), c.valid) << c.what;
    // The start-up step of the new version acts only on a real guard.
    guard_on_start(data, "0.5.2", 4242);
    // For a valid record the start step moves Armed to Started and rewrites the file, so the text
    // differs. For the others it must stay the same byte for byte.
    EXPECT_EQ(ondrel::testing::read_text(data / "update" / "guard.json") == c.text, !c.valid) << c.what;
  }
  // A guard.json that is a link reads as the record it leads to.
  write_text(sb.path("elsewhere.json"), object(R"("armed")"));
  fs::remove(data / "update" / "guard.json");
  fs::create_symlink(sb.path("elsewhere.json"), data / "update" / "guard.json");
  EXPECT_TRUE(read_guard(data));
}

TEST(UpdateGuard, FailedCopyLeavesNoHalfCopyAndTheOldRecord) {
  Sandbox sb;
  const auto data = sb.mkdir("data");
  // A bundle folder holding a socket, which no copy can take.
  const auto app = sb.mkdir("apps/Ondrel.app");
  sb.write("apps/Ondrel.app/Contents/bin", "bin");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (app / "sock").string();
  // sun_path is a short fixed array and strcpy checks no length, so a long sandbox path has to
  // stop the test here.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto before = guard(data, GuardPhase::Reported);
  ASSERT_TRUE(write_guard(data, before));

  auto kept = keep_last_good_copy(data, "0.5.2", "0.5.3", app);
  ::close(s);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().sentence.starts_with("No copy of Ondrel 0.5.2 could be kept: ")) << kept.error();
  // Contents/bin could have been copied before the socket stopped the work, so the whole kept
  // folder has to go. The record keeps its old phase, because arming comes after a complete copy.
  EXPECT_FALSE(fs::exists(update_kept_path(data)));
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Reported);
}

TEST(UpdateGuard, CopyKeepsLinksAsLinksAndRefusesAnExistingFolder) {
  Sandbox sb;
  const auto from = sb.mkdir("X.app");
  sb.write("X.app/Contents/MacOS/run", "#!/bin/sh\n");
  fs::create_symlink("Contents/MacOS/run", from / "link");
  ASSERT_TRUE(copy_app_tree(from, sb.path("copy.app")));
  // The link keeps its relative text and so leads to the file inside the copy, not back into the
  // original bundle.
  EXPECT_EQ(fs::read_symlink(sb.path("copy.app/link")), "Contents/MacOS/run");
  EXPECT_EQ(sb.read("copy.app/Contents/MacOS/run"), "#!/bin/sh\n");
  // The same call succeeded above; now the destination exists, and merging into it could mix files
  // of two versions.
  EXPECT_FALSE(copy_app_tree(from, sb.path("copy.app")));
}

TEST(UpdateGuard, TargetsAndKeptPathsThatCountAsAGuard) {
  Sandbox sb;
  const auto& data = sb.root;
  sb.mkdir("bin/X.app");
  sb.mkdir("bin/folder");
  // A target that is a folder counts just when it is an .app bundle. One that does not exist is
  // accepted, as it can be missing in the middle of a swap.
  struct Case {
    fs::path target, kept;
    bool valid;
  } cases[] = {
      {data / "bin" / "X.app", update_kept_path(data) / "X.app", true},
      {data / "bin" / "folder", update_kept_path(data) / "folder", false},
      {data / "bin" / "missing", update_kept_path(data) / "missing", true},
      {data / "bin" / "missing", update_kept_path(data), true},
  };
  for (const auto& c : cases) {
    auto g = guard(data, GuardPhase::Armed);
    g.target = c.target;
    g.kept = c.kept;
    ASSERT_TRUE(write_guard(data, g));
    EXPECT_EQ(read_guard(data).has_value(), c.valid) << c.target << " " << c.kept;
  }
}

TEST(UpdateGuard, RollbackClaimNeedsTheExpectedPhase) {
  Sandbox sb;
  const auto& data = sb.root;
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::Reported)));
  // The claim names the phase its caller last saw. The record says Reported and not Started, so
  // the claim fails and writes nothing, which keeps a late watcher from rolling back an update
  // that is already settled.
  EXPECT_FALSE(claim_rollback(data, GuardPhase::Started, "closed while it was opening"));
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Reported);
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::Started)));
  auto claimed = claim_rollback(data, GuardPhase::Started, "closed while it was opening");
  ASSERT_TRUE(claimed);
  // The claim is on disk before files are touched, so a later start can see that a rollback was
  // under way and why.
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::RollingBack);
  EXPECT_EQ(read_guard(data)->why, "closed while it was opening");
}

TEST(UpdateGuard, SwapRepairBringsTheNewVersionBackWhenNoCopyWaits) {
  Sandbox sb;
  // The new version was moved aside but no good copy stands ready. Putting it back leaves a
  // program at the target, where otherwise there would be none.
  sb.write(".app.failed", "new");
  recover_interrupted_swap(sb.path("app"));
  EXPECT_EQ(sb.read("app"), "new");
  EXPECT_FALSE(fs::exists(sb.path(".app.failed")));
}

// A place the system refuses keeps the system's sentence, with its code, in
// every step an update takes: the guard, the copy kept, the version put back
// and the package put in place.
TEST(UpdateGuard, StepsTheSystemRefusesCarryItsCode) {
  Sandbox sb;
  const auto app = sb.write("apps/Ondrel.AppImage", "app");
  const fs::path gone = ondrel::testing::folder_never_there();
  // The kept copy is real and just the target's folder is missing, so the restore fails on the
  // side it writes to.
  Guard kept = guard(sb.mkdir("data"), GuardPhase::RollingBack);
  write_text(kept.kept, "last good");
  kept.target = (gone / "Ondrel.AppImage").string();
  using Step = std::function<std::expected<void, Failure>()>;
  const std::pair<Step, Failure> cases[] = {
      {[&] { return write_guard(gone, guard(gone, GuardPhase::Armed)); },
       {ErrorCode::missing, "No such file or directory"}},
      {[&] { return copy_app_tree(app, gone / "copy"); }, {ErrorCode::missing, "No such file or directory"}},
      {[&]() -> std::expected<void, Failure> {
         // keep_last_good_copy gives back a bool on success; the wrapper drops it to fit the Step
         // type and passes a failure on unchanged.
         TRY(keep_last_good_copy(gone, "0.5.2", "0.5.3", app));
         return {};
       },
       {ErrorCode::missing, "No such file or directory"}},
      {[&] { return restore_last_good(kept); },
       {ErrorCode::missing, "the last good version could not be copied: No such file or directory"}},
      {[&] { return install_package(app, gone / "Ondrel.AppImage"); },
       {ErrorCode::missing, "The update could not be put in place: No such file or directory"}},
  };
  for (const auto& [step, failure] : cases) {
    auto r = step();
    ASSERT_FALSE(r) << failure;
    // Compares the code and the whole sentence. Restore and install put their own words before the
    // system's, while the first three steps give it bare.
    EXPECT_EQ(r.error(), failure);
  }
}
