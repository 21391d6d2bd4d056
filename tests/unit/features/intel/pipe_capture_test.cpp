#include "features/intel/pipe_capture.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace ondrel::intel {
namespace {

// A child's standard output read through the capture, and its exit status.
std::pair<std::string, int> capture(const std::string& script) {
  auto child = process::spawn(process::Command::argv("/bin/sh", {"-c", script}), process::Stdio::Null,
                              process::Stdio::Pipe, process::Stdio::Null);
  EXPECT_TRUE(child) << child.error();
  std::string text = read_pipe_capped(std::move(child->stdout_pipe()));
  auto status = child->wait();
  return {text, status.success() ? 0 : 1};
}

TEST(PipeCapture, KeepsTheFirst64KiBAndLetsTheChildFinish) {
  auto [big, code] = capture("head -c 100000 /dev/zero | tr '\\0' x; echo done >&2");
  EXPECT_EQ(big, std::string(kPipeKeep, 'x'));
  EXPECT_EQ(code, 0);
  // A cut inside a two-byte character leaves one replacement character.
  auto [cut, c2] = capture("head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251tail'");
  EXPECT_EQ(cut, std::string(65535, 'a') + "\ufffd");
  EXPECT_EQ(capture("true").first, "");
}

}  // namespace
}  // namespace ondrel::intel
