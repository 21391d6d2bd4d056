// A git repository with a review folder set up for the turn checkpoints'
// tests, and small readers of its refs, files and modes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "features/git/git_fixture.hpp"
#include "features/review/state.hpp"
#include "features/rewind/snapshot.hpp"

namespace ondrel::testing {

// Points the process-wide review folder at data/review inside the sandbox and makes an empty
// repository beside it. That setting and the table of running turns are shared by the whole
// process, so two of these must not be alive at once.
class RewindSandbox : public GitSandbox {
 public:
  RewindSandbox() {
    review_folder = mkdir("data/review");
    review::set_review_dir_for_tests(review_folder);
    repo = mkdir("repo");
    sh("git init -q", "repo");
  }
  // Entries a test left in the table would make folders look busy to the next test, so it is
  // emptied, under its lock.
  ~RewindSandbox() {
    review::set_review_dir_for_tests(std::nullopt);
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns.clear();
  }

  std::filesystem::path review_folder;
  std::filesystem::path repo;

  std::string git(const std::string& script) const { return sh(script, "repo"); }
  std::string put(const std::string& rel, const std::string& text) const { return write("repo/" + rel, text).string(); }
  std::string file(const std::string& rel) const { return read("repo/" + rel); }
  // lstat looks at the link itself, so a dangling link counts as existing.
  bool exists(const std::string& rel) const {
    struct stat st{};
    return ::lstat((repo / rel).c_str(), &st) == 0;
  }
  std::string refs() const { return git("git for-each-ref --format='%(refname)' refs/ondrel/"); }
  rewind::OpLimit limit() const { return rewind::OpLimit::fresh(std::chrono::seconds(60)); }
};

}  // namespace ondrel::testing
