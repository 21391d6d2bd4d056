// Repositories made by real git for the git feature's tests: a sandbox with
// a fixed commit identity and no system or global git configuration, and a
// bash script runner that fails the test when the script fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/login_env.hpp"
#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

class GitSandbox : public Sandbox {
 public:
  GitSandbox() {
    set_env("GIT_CONFIG_NOSYSTEM", "1");
    set_env("GIT_CONFIG_GLOBAL", (root / "gitconfig").string());
    write("gitconfig",
          "[init]\n\tdefaultBranch = main\n[user]\n\tname = Test\n\temail = test@example.org\n"
          "[protocol \"file\"]\n\tallow = always\n");
    set_env("GIT_SSH_COMMAND", std::nullopt);
    set_env("GIT_SSH", std::nullopt);
    reset_login_env_cache();
  }
  ~GitSandbox() { reset_login_env_cache(); }

  // Runs `script` with bash -e in `folder` (relative to the root); answers
  // its standard output.
  std::string sh(const std::string& script, const std::string& folder = "") const {
    auto cmd =
        process::Command::argv("bash", {"-ec", script}).in(folder.empty() ? root.string() : path(folder).string());
    auto r = process::run(cmd);
    EXPECT_TRUE(r && r->success()) << script << "\n" << (r ? r->err : r.error());
    return r ? r->out : std::string();
  }
};

}  // namespace ondrel::testing
