// Moving sessions between hosts: the preflight on a 100,000-file repository
// with a large untracked node_modules, 100 MB of binary changes moved to
// another copy, and a 200 MB transcript planned and appended to. The "host"
// is a second home folder here; an ssh alias whose host holds ~/src as the
// optional argument measures the preflight over ssh too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/remote_move/move.hpp"
#include "features/remote_move/transcripts.hpp"
#include "features/remote_move/work_tree.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

// Runs the script in bash with -e and tells whether it ended with status 0. Two kinds of failure
// are told apart on stderr: if bash ran and failed, its error output is printed, and if it could
// not be run at all, the process error's sentence.
bool sh(const std::string& script) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}));
  if (!r || !r->success()) std::fprintf(stderr, "%s\n", r ? r->err.c_str() : r.error().sentence.c_str());
  return r && r->success();
}

// Put in front of the setup script so that git commit works on a computer where no git user is
// configured.
const char* kIdentity =
    "export GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@example.invalid GIT_COMMITTER_NAME=B "
    "GIT_COMMITTER_EMAIL=b@example.invalid\n";

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / ("move-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "hosthome/src");
  // canonical needs an existing path, so it comes after create_directories. It resolves symlinks
  // in the temporary folder, and the paths below are built from this resolved form.
  const std::string r = fs::canonical(root).string();
  const std::string home = r + "/hosthome";
  std::printf("making a repository of 100,000 files and a node_modules of 50,000 ...\n");
  // The order matters: the 100 x 1,000 files are committed and pushed before node_modules (50 x
  // 1,000 files) is made, so node_modules stays untracked here and is absent from the host's
  // clone, which is made last from the pushed branch.
  if (!sh(std::string(kIdentity) + "cd '" + r +
          "' && git init -q --bare -b main origin.git && git clone -q origin.git here 2>/dev/null && cd here && "
          "for d in $(seq 1 100); do mkdir -p src/d$d; for f in $(seq 1 1000); do echo $d.$f > src/d$d/f$f; done; done "
          "&& "
          "git add -A && git commit -qm big && git push -q origin main && "
          "for d in $(seq 1 50); do mkdir -p node_modules/p$d; for f in $(seq 1 1000); do echo x > "
          "node_modules/p$d/f$f; done; done && "
          "git clone -q '" +
          r + "/origin.git' '" + home + "/src/app'"))
    return 1;
  // Both sides are bash on this computer. They differ in the text given to bash_side: the host's
  // sets HOME to the second home folder, so the request's ~/src/app means the clone made there.
  auto local = move::bash_side("");
  auto host = move::bash_side("export HOME='" + home + "'\n");
  const move::MoveRequest req{"bench", r + "/here", "~/src/app", false, {}};

  std::vector<double> pre;
  for (int i = 0; i < 5; ++i)
    pre.push_back(bench::time_ms([&] { (void)move::remote_move_state(local, host, home, req); }));
  bench::report("preflight, 100k files and node_modules, here", pre);
  if (argc > 1) {
    const std::string alias = argv[1];
    std::printf("(the host %s needs ~/src/move-bench, a clone of the same repository)\n", alias.c_str());
    std::vector<double> remote;
    for (int i = 0; i < 5; ++i)
      remote.push_back(bench::time_ms(
          [&] { (void)move::remote_move_preflight({alias, r + "/here", "~/src/move-bench", false, {}}); }));
    bench::report("preflight, 100k files, over ssh", remote);
  }

  // 100 MB of binary changes: 10 new files of random bytes.
  if (!sh("cd '" + r +
          "/here' && mkdir -p bin && for i in $(seq 1 10); do head -c 10000000 /dev/urandom > bin/b$i; done"))
    return 1;
  // The peak is a high-water mark that does not fall again, so the difference printed below counts
  // only what the move needs beyond the preflights. A move that stays under the earlier peak shows
  // 0.
  const long before = bench::peak_rss_kib();
  move::MoveResult result;
  std::string error;
  // The error text is copied out of the lambda because the report below uses it: an empty string
  // prints as "applied". A failed move is reported and the run goes on to the transcript.
  const double ms = bench::time_ms([&] {
    auto moved = move::move_work_tree({local, r + "/here", "this computer"}, {host, home + "/src/app", "the host"},
                                      "the host's copy", result);
    if (!moved) error = moved.error();
  });
  std::printf("100 MB of binary changes moved in %.0f ms (%s); peak memory %ld MiB, %ld MiB above before\n", ms,
              error.empty() ? "applied" : error.c_str(), bench::peak_rss_kib() / 1024,
              (bench::peak_rss_kib() - before) / 1024);

  // A 200 MB transcript whose host copy lacks its last megabyte.
  const std::string id = "bee0-0001";
  setenv("CLAUDE_CONFIG_DIR", (r + "/claude").c_str(), 1);
  // The folder name is made from each side's own project path, so the two copies lie in
  // differently named folders while the id, and with it the file name, is the same.
  const std::string here_t = r + "/claude/projects/" + move::transcript_folder_name(r + "/here") + "/" + id + ".jsonl";
  const std::string there_t = home + "/.claude/projects/" + move::transcript_folder_name(home + "/src/app") + "/" + id +
                              ".jsonl";
  // 209,715,200 bytes are 200 MiB and 208,666,624 are 199 MiB, so the host's copy is an exact
  // prefix that lacks 1,048,576 bytes. The cut is by bytes and may fall inside a line. yes is
  // stopped by the closed pipe, which does not fail the script because pipefail is off and head's
  // status counts.
  if (!sh("mkdir -p \"$(dirname '" + here_t + "')\" \"$(dirname '" + there_t +
          "')\" && "
          "yes '{\"type\":\"assistant\",\"text\":\"a line of the conversation\"}' | head -c 209715200 > '" +
          here_t + "' && head -c 208666624 '" + here_t + "' > '" + there_t + "'"))
    return 1;
  const long t_before = bench::peak_rss_kib();
  double plan_ms = 0, push_ms = 0;
  // Declared outside the timed lambda because the append below needs the plan. It must be checked
  // before it is dereferenced there.
  std::expected<move::PlannedCopy, std::string> plan;
  plan_ms = bench::time_ms([&] { plan = move::plan_transcript_copy(host, home, {r + "/here", "~/src/app", id}); });
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  push_ms = bench::time_ms([&] { (void)move::push_transcript(host, *plan); });
  std::printf(
      "200 MB transcript, 1 MiB missing on the host: plan %.0f ms, append %.0f ms; peak memory %ld MiB above "
      "before\n",
      plan_ms, push_ms, (bench::peak_rss_kib() - t_before) / 1024);
  fs::remove_all(root);
  return 0;
}
