// Worker worktrees and build folders: re-granting an existing worktree to
// its session (the grant script through bash, with git), and the build
// prefix an agent start runs without sccache. Optional argument: an ssh
// alias whose host holds ~/src; the re-grant is then measured there too
// (one ssh run each).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/rights/build_folders.hpp"
#include "features/rights/worktree_grant.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

// With -e bash ends at the first failing command. The result is true only if bash could be run and
// the script ended well.
bool sh(const std::string& script) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}));
  return r && r->success();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / ("worktrees-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // canonical fails on a path that does not exist, so the folder is made first. The result has the
  // symlinks of the temp path resolved.
  const std::string r = fs::canonical(root).string();
  // The clone starts with no commits, so an empty one is made to give the push a main branch to
  // send. Name and email are passed with -c, so the commit needs no git identity set up on the
  // computer.
  if (!sh("cd '" + r +
          "' && git init -q --bare -b main origin.git && git clone -q origin.git main 2>/dev/null && "
          "cd main && git -c user.name=B -c user.email=b@example.invalid commit -q --allow-empty -m one && "
          "git push -q origin main 2>/dev/null && git config ondrel.baseBranch main")) {
    std::fprintf(stderr, "the benchmark repository could not be made\n");
    return 1;
  }
  const auto holder = rights::new_holder_info("b1", "Bench");
  // This first grant is not timed. The timed ones repeat it with the same repository, branch and
  // holder, so they meet a worktree that is already there.
  auto first = rights::grant_worker_worktree(std::nullopt, r + "/main", "feat/work-b1b1", holder);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().sentence.c_str());
    return 1;
  }
  std::vector<double> regrant;
  for (int i = 0; i < 30; ++i)
    regrant.push_back(bench::time_ms(
        [&] { (void)rights::grant_worker_worktree(std::nullopt, r + "/main", "feat/work-b1b1", holder); }));
  bench::report("re-grant of an existing worktree here (target < 200 ms)", regrant);

  // The host must already hold ~/src/worktrees-bench/main, as the set-up above makes only the
  // local repository.
  if (argc > 1) {
    const std::string alias = argv[1];
    std::vector<double> remote;
    for (int i = 0; i < 10; ++i)
      remote.push_back(bench::time_ms([&] {
        (void)rights::grant_worker_worktree(alias, "~/src/worktrees-bench/main", "feat/work-b1b1",
                                            rights::worker_holder_record(alias, "b1", std::string("Bench")));
      }));
    bench::report("re-grant on the host (one ssh run each)", remote);
  }

  fs::create_directories(root / "base");
  // replace sets the mode to exactly 0700, whatever the umask left on the new folder.
  fs::permissions(root / "base", fs::perms::owner_all, fs::perm_options::replace);
  // Built once, outside the clock: the figure below covers running the prefix, not composing it.
  auto prefix = rights::shared_build_setup(r + "/base/build-bench-0123456789abcdef", r + "/main", std::nullopt, true);
  std::vector<double> start;
  // The prefix is shell text set directly before the word true, which stands in for the agent. The
  // time of starting /bin/sh is part of each sample.
  for (int i = 0; i < 30; ++i)
    start.push_back(
        bench::time_ms([&] { (void)process::run(process::Command::argv("/bin/sh", {"-c", *prefix + "true"})); }));
  bench::report("build prefix at an agent start, no sccache (target < 50 ms)", start);
  fs::remove_all(root);
  return 0;
}
