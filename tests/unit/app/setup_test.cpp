/*
 * Tests the steps that claim the data folder at start: making the folder private, then taking the
 * instance lock inside it. Real files in a sandbox are used, and a forked child plays the second
 * instance. The lock lasts as long as the descriptor handed back, so the tests close it to let go.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;

TEST(InstanceLock, SecondHolderGivesUpAndTakesItOnceFree) {
  Sandbox sb;
  const auto& dir = sb.root;
  int fd1 = -1, fd2 = -1;
  std::string err;
  ASSERT_EQ(take_instance_lock(dir / "instance.lock", fd1, err), LockOutcome::Held);
  // The child answers through its exit code, because a failed expectation there would not reach
  // the parent's results. It leaves by _exit so that it does not run the parent's exit handlers or
  // flush its copied buffers.
  pid_t child = fork();
  if (child == 0) {
    int fd = -1;
    std::string e;
    _exit(take_instance_lock(dir / "instance.lock", fd, e, 3, 10) == LockOutcome::HeldElsewhere ? 0 : 1);
  }
  int status = 0;
  // The parent waits before closing fd1, so the child makes its attempts while the lock is still
  // held.
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd1);
  EXPECT_EQ(take_instance_lock(dir / "instance.lock", fd2, err, 3, 10), LockOutcome::Held);
  ::close(fd2);
  // The lock does not create its folder: a missing parent is an error that names the path.
  EXPECT_EQ(take_instance_lock(dir / "no-such" / "instance.lock", fd2, err), LockOutcome::Error);
  EXPECT_NE(err.find("no-such"), std::string::npos);
}

// The data folder and the lock in it are this account's alone, also when an
// earlier version made them readable to others.
TEST(DataFolder, MadePrivateWithAPrivateLock) {
  Sandbox sb;
  using ondrel::testing::mode_of;
  // With this mask, default creation would give 0755 and 0644, so the modes checked below must
  // come from the code under test. The mask belongs to the whole process and is put back
  // afterwards.
  const mode_t old_mask = ::umask(022);
  auto fresh = sb.root / "share" / "fresh";
  ASSERT_TRUE(prepare_data_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  int fd = -1;
  std::string err;
  ASSERT_EQ(take_instance_lock(fresh / "instance.lock", fd, err, 1, 0), LockOutcome::Held);
  ::close(fd);
  EXPECT_EQ(mode_of(fresh / "instance.lock"), 0600u);

  auto older = sb.mkdir("share/older");
  // Sets the open modes explicitly, so that the later checks show existing entries being tightened
  // from 0755 to 0700 and from 0644 to 0600.
  std::filesystem::permissions(older, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  sb.write("share/older/instance.lock", "");
  std::filesystem::permissions(older / "instance.lock", std::filesystem::perms(0644),
                               std::filesystem::perm_options::replace);
  ASSERT_TRUE(prepare_data_folder(older));
  EXPECT_EQ(mode_of(older), 0700u);
  ASSERT_EQ(take_instance_lock(older / "instance.lock", fd, err, 1, 0), LockOutcome::Held);
  ::close(fd);
  EXPECT_EQ(mode_of(older / "instance.lock"), 0600u);
  ::umask(old_mask);

  // A file in the way is an error sentence naming it.
  sb.write("share/file", "x");
  auto blocked = prepare_data_folder(sb.root / "share" / "file");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("share/file"), std::string::npos);
}
