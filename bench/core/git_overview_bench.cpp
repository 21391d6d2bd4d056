// Time of one git overview of a repository with 20,000 tracked files of
// which 2,000 are changed, against a shell script that runs the same git
// commands one after another (the floor: the overview's own share is the
// difference). Prints the median and p95 of each and their ratio.
//
//   git_overview_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/git/overview.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double p50, p95;
};

Figures report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f{ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
  std::printf("%-44s median %8.2f ms   p95 %8.2f ms   (%zu runs)\n", what, f.p50, f.p95, ms.size());
  return f;
}

bool sh(const std::string& script, const fs::path& in) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}).in(in.string()));
  return r && r->success();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 30;
  char tmpl[] = "/tmp/git-overview-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("HOME", root.c_str(), 1);
  const std::string make = R"(
git init -q -b main repo && cd repo
for d in $(seq 0 199); do mkdir -p "src/d$d"; for f in $(seq 0 99); do echo "$d $f" > "src/d$d/f$f.txt"; done; done
git add -A && git -c user.name=b -c user.email=b@x commit -qm base
for d in $(seq 0 199); do for f in $(seq 0 9); do echo changed >> "src/d$d/f$f.txt"; done; done
git status -s | wc -l > ../changed
)";
  if (!sh(make, root)) {
    std::fprintf(stderr, "could not make the repository in %s\n", root.c_str());
    return 1;
  }
  const fs::path repo = root / "repo";
  const std::string same_commands = R"(
export GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0 GIT_LITERAL_PATHSPECS=1 NO_COLOR=1
top=$(git rev-parse --show-toplevel)
git -C "$top" status --porcelain=v2 --branch -z --untracked-files=all >/dev/null
git -C "$top" log -8 --format='%h%x1f%s%x1f%an%x1f%ct' >/dev/null
git -C "$top" remote -v >/dev/null
git -C "$top" rev-parse -q --verify MERGE_HEAD >/dev/null || true
git -C "$top" worktree list --porcelain >/dev/null
)";
  // One of each first, so the index's stat data is fresh for both.
  git::repository_overview(repo.string());
  sh(same_commands, repo);

  std::vector<double> app, floor;
  size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    Json o = git::repository_overview(repo.string());
    app.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    files = o["files"].size();
    start = std::chrono::steady_clock::now();
    sh(same_commands, repo);
    floor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("git overview, 20,000 tracked files, %zu changed\n", files);
  Figures a = report("git_overview", app);
  Figures f = report("shell script, same git commands", floor);
  std::printf("%-44s median %.2f   p95 %.2f   (target <= 1.2)\n", "ratio", a.p50 / f.p50, a.p95 / f.p95);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
