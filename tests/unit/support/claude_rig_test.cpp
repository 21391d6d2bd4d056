// The C++ face of the Claude Code test rig: a login shell in the rig's HOME
// runs the real claude against the scripted model.
#include "support/claude_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

TEST(ClaudeRig, LoginShellRunsTheRealClaudeAgainstTheScript) {
  Sandbox box;
  auto project = box.mkdir("project");
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), R"([{"text": "Answered by the script."}])");

  // Nothing of ours in the environment but HOME, as when the application
  // starts an agent through the person's login shell.
  auto cmd = process::Command::argv("/bin/bash", {"-l", "-c", "claude -p 'Say something.'"});
  cmd.clear_env = true;
  cmd.env("HOME", rig->home().string()).env("PATH", "/usr/bin:/bin").in(project.string());
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->err;
  EXPECT_EQ(r->out, "Answered by the script.\n");

  auto log = read_text(rig->log());
  EXPECT_NE(log.find(R"("kind": "turn", "turn": 0)"), std::string::npos) << log.substr(0, 500);
  EXPECT_EQ(log.find(R"("kind": "unscripted")"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::testing
