// A git repository with the review folder set up for the change review's
// tests, and the process-wide review tables emptied around each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "features/git/git_fixture.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/recording.hpp"
#include "features/review/reject.hpp"
#include "features/review/screening.hpp"
#include "features/review/state.hpp"
#include "features/review/views.hpp"

namespace ondrel::testing {

// ReviewSandbox calls this on the way in and on the way out, so leftovers of a test without the
// fixture do it no harm, and its own do none to later tests.
inline void reset_review_tables() {
  review::forget_last_snapshots_for_tests();
  review::forget_session_hosts_for_tests();
  review::forget_verdicts_for_tests();
  review::reset_undo_counter_for_tests();
  // An empty saver unhooks whatever a test installed; otherwise a later start mark would still
  // call it.
  review::set_turn_point_saver({});
  {
    // The block lets go of this lock before the one on the turns is taken, so the two are not held
    // together.
    auto& table = review::running_commands();
    std::lock_guard lock(table.mu);
    table.entries.clear();
    table.first_starts.clear();
  }
  auto& turns = review::running_turns();
  std::lock_guard lock(turns.mu);
  turns.turns.clear();
}

class ReviewSandbox : public GitSandbox {
 public:
  ReviewSandbox() {
    review_folder = mkdir("data/review");
    review::set_review_dir_for_tests(review_folder);
    reset_review_tables();
    repo = mkdir("repo");
    sh("git init -q", "repo");
    root = sh("git rev-parse --show-toplevel", "repo");
    // The command's output ends in a newline that would spoil the paths built on root. git gives
    // its own spelling, with links resolved, so root can differ from repo.
    root.pop_back();
  }
  ~ReviewSandbox() {
    review::set_review_dir_for_tests(std::nullopt);
    reset_review_tables();
  }

  std::string git(const std::string& script) const { return sh(script, "repo"); }
  std::string put(const std::string& rel, const std::string& text) const { return write("repo/" + rel, text).string(); }
  std::string file(const std::string& rel) const { return read("repo/" + rel); }
  bool exists(const std::string& rel) const {
    struct stat st{};
    // lstat looks at the entry itself, so a link whose target is gone still counts as there.
    return ::lstat((repo / rel).c_str(), &st) == 0;
  }
  Json mark(const std::string& id, const std::string& phase, const std::string& folder = "") const {
    // An empty folder means the top of the repository. A failure is recorded without stopping the
    // test, and the caller then gets a null Json.
    auto r = review::mark_turn(host_files, std::nullopt, id, folder.empty() ? root : folder, phase);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  void touch(const std::string& id, const std::vector<std::string>& paths) const {
    auto r = review::touch_paths(host_files, std::nullopt, id, root, paths);
    EXPECT_TRUE(r) << r.error();
  }
  void tool(const std::string& id, const std::string& phase, const std::string& tool_id = "t1",
            const SteadyNow& now = {}) const {
    auto r = review::record_tool_phase(host_files, std::nullopt, id, root, phase, tool_id, now);
    EXPECT_TRUE(r) << r.error();
  }
  // value() throws when the index cannot be loaded, which fails the test at once.
  review::SessionIndex index(const std::string& id) const { return review::load_review_index(id).value(); }

  // This computer's files only; a service of the sandbox's own.
  mutable HostFileService host_files;
  std::filesystem::path review_folder;
  std::filesystem::path repo;
  std::string root;
};

}  // namespace ondrel::testing
