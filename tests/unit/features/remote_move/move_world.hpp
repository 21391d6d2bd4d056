// Two copies of one repository for the move tests: "here" in a sandbox and
// "there" below a second home folder that plays the host (its scripts run
// with HOME set to it), both cloned from a bare origin, and a Claude Code
// configuration folder on each side.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "base/process.hpp"
#include "features/remote/runner.hpp"
#include "features/remote_move/move_types.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

using move::bash_side;

class MoveWorld {
 public:
  MoveWorld() {
    box.write("gitconfig",
              "[safe]\n\tdirectory = *\n[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\t"
              "defaultBranch = main\n[advice]\n\tdetachedHead = false\n");
    box.set_env("GIT_CONFIG_GLOBAL", (box.root / "gitconfig").string());
    box.set_env("GIT_CONFIG_NOSYSTEM", "1");
    box.set_env("CLAUDE_CONFIG_DIR", (box.root / "claude-here").string());
    origin = box.root.string() + "/origin.git";
    here = box.root.string() + "/here/app";
    host_home = box.root.string() + "/hosthome";
    there = host_home + "/src/app";
    sh("git init -q --bare " + origin + " && git clone -q " + origin + " " + here + " 2>/dev/null && cd " + here +
       " && echo one > a.txt && git add -A && git commit -qm base && "
       "git push -q origin main && git clone -q " +
       origin + " " + there);
    local = bash_side("");
    host = bash_side("export HOME=" + process::shell_quote(host_home) + "\n");
  }

  // Runs a script in the sandbox; fails the test when it fails.
  std::string sh(const std::string& script) const {
    auto run = process::run(process::Command::argv("/bin/bash", {"-c", "set -e\n" + script}).in(box.root.string()));
    EXPECT_TRUE(run && run->success()) << script << "\n" << (run ? run->err : run.error());
    return run ? run->out : std::string();
  }
  std::string at_here(const std::string& s) const { return sh("cd " + here + "\n" + s); }
  std::string at_there(const std::string& s) const { return sh("cd " + there + "\n" + s); }

  // Transcript files of a session on each side.
  std::string here_transcript(const std::string& id) const {
    return box.root.string() + "/claude-here/projects/" + folder_name(here) + "/" + id + ".jsonl";
  }
  std::string there_transcript(const std::string& id) const {
    return host_home + "/.claude/projects/" + folder_name(there) + "/" + id + ".jsonl";
  }
  static std::string folder_name(std::string f) {
    for (char& c : f)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return f;
  }

  Sandbox box;
  std::string origin, here, host_home, there;
  move::SideRunner local, host;
};

}  // namespace ondrel::testing
