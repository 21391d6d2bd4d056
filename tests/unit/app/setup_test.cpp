#include "app/setup.hpp"

#include <gtest/gtest.h>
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
  pid_t child = fork();
  if (child == 0) {
    int fd = -1;
    std::string e;
    _exit(take_instance_lock(dir / "instance.lock", fd, e, 3, 10) == LockOutcome::HeldElsewhere ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd1);
  EXPECT_EQ(take_instance_lock(dir / "instance.lock", fd2, err, 3, 10), LockOutcome::Held);
  ::close(fd2);
  EXPECT_EQ(take_instance_lock(dir / "no-such" / "instance.lock", fd2, err), LockOutcome::Error);
  EXPECT_NE(err.find("no-such"), std::string::npos);
}
