// A project for the lifecycle tests, made by real git: a bare origin, the
// main checkout cloned from it, and a session's worktree on its own branch
// with the holder file that names the session and the commit it was made
// from.
#pragma once

#include <string>

#include "../git/git_fixture.hpp"
#include "base/text.hpp"

namespace ondrel::testing {

class LifecycleProject : public GitSandbox {
 public:
  LifecycleProject() {
    sh("git init -q --bare origin.git && git clone -q origin.git main 2>/dev/null && cd main && "
       "echo one > a.txt && git add a.txt && git commit -qm one && git push -q origin HEAD:main 2>/dev/null && "
       "git remote set-head origin main");
  }

  std::string main_dir() const { return path("main").string(); }
  std::string wt(const std::string& name = "wt") const { return path(name).string(); }

  // A worktree on a new branch from the main checkout's HEAD, held by `id`.
  void add_worktree(const std::string& name = "wt", const std::string& branch = "feat", const std::string& id = "s1") {
    sh("git -C main worktree add -q -b " + branch + " ../" + name + " HEAD");
    hold(name, id);
  }
  void hold(const std::string& name, const std::string& id) {
    std::string made = head(name);
    sh("printf 'session=%s\\nname=x\\nmade=%s\\n' '" + id + "' " + made + " > \"$(cd " + name +
       " && cd \"$(git rev-parse --git-dir)\" && pwd -P)/ondrel-holder\"");
  }
  std::string holder_of(const std::string& name) const {
    return sh("cat \"$(cd " + name +
              " && cd \"$(git rev-parse --git-dir)\" && pwd -P)/ondrel-holder\" 2>/dev/null || true");
  }
  std::string head(const std::string& name) const {
    return std::string(text::trim(sh("git -C " + name + " rev-parse HEAD")));
  }
  bool branch_exists(const std::string& branch) const {
    return sh("git -C main show-ref -q --verify refs/heads/" + branch + " && echo y || true") == "y\n";
  }
  // Two commits on the worktree's branch.
  void commit_twice(const std::string& name = "wt") {
    sh("cd " + name +
       " && echo b > b.txt && git add b.txt && git commit -qm b && echo c > c.txt && git add c.txt && "
       "git commit -qm c");
  }
};

}  // namespace ondrel::testing
