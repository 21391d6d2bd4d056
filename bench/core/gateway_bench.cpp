// The gateway key helper from its start to its output (Claude Code runs it
// once per key lifetime and waits for it): the application's own gateway-key
// mode with a companion tool that answers at once; and the token account of
// 80 open sessions with 1,000 ledger records and 12 merge searches, cold
// (nothing searched yet) and warm.
//
// Usage: gateway_bench <path of ondrel-workspace>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/places.hpp"
#include "bench_support.hpp"
#include "features/hostfs/service.hpp"
#include "features/tokens/ledger.hpp"
#include "features/tokens/task_merges.hpp"
#include "features/tokens/token_account.hpp"

namespace fs = std::filesystem;
using namespace ondrel;

namespace {

// Times two separate paths: starting the given program in its gateway-key mode through a shell,
// and computing token_account_body over a made-up history. Both work on files under one scratch
// folder named after the process id, removed at the end. The first needs a fake companion tool and
// login profiles in place; the second needs a git repository, transcripts, ledger records and
// CLAUDE_CONFIG_DIR, prepared before its clock starts.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

int sh(const std::string& line) { return std::system(line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gateway_bench <ondrel-workspace>\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("gateway-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  // ---- gateway-key: an instant companion tool printing a ready key.
  const fs::path home = root / "home", bin = root / "bin";
  const std::string answer =
      R"({"contract":"local-read/1","kind":"cloud.gateway.key","state":"ready","available":true,)"
      R"("gateway":{"base_url":"https://gw.example","key":"sk-gw-bench","expires_at":"2099-01-01T00:00:00Z"}})";
  // The JSON holds no single quote, so it can stand between single quotes in the script and reach
  // the output unchanged.
  write(bin / "ondrel", "#!/bin/sh\nprintf '%s\\n' '" + answer + "'\n");
  fs::permissions(bin / "ondrel", fs::perms::owner_all);
  // A bash login shell that finds .bash_profile skips .profile, while a plain sh login reads
  // .profile; writing both puts the fake tool first on PATH either way.
  write(home / ".profile", "export PATH='" + bin.string() + "':\"$PATH\"\n");
  write(home / ".bash_profile", "export PATH='" + bin.string() + "':\"$PATH\"\n");
  const std::string run = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.string() + "' SHELL=/bin/bash PATH='" +
                          bin.string() + ":/usr/bin:/bin' '" + std::string(argv[1]) + "' gateway-key '" +
                          (root / "gateway-refusal.json").string() + "' >/dev/null";
  std::vector<double> key_ms;
  for (int i = 0; i < 10; ++i) key_ms.push_back(bench::time_ms([&] { (void)sh(run); }));
  bench::report("the application's gateway-key mode (incl. /bin/sh)", key_ms);
  // std::system starts a shell itself, so this measures the share of the figure above that is not
  // the application's.
  std::vector<double> sh_ms;
  for (int i = 0; i < 30; ++i) sh_ms.push_back(bench::time_ms([&] { (void)sh("true"); }));
  bench::report("floor: /bin/sh -c true", sh_ms);

  // ---- token_account: 80 transcripts, 1,000 ledger records, 12 tasks.
  setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  std::string git = "git -C '" + repo.string() + "' -c user.name=b -c user.email=b@b ";
  (void)sh(git + "init -q -b main && " + git + "commit -q --allow-empty -m start");
  // Tasks 1, 3, 5, 7, 9 and 11 get a merge commit whose message carries the number, such as "Task
  // (#3)". Without --no-ff git would fast-forward and leave no such commit; --allow-empty is
  // needed because the repository has no files.
  for (int t = 1; t <= 12; t += 2)  // half of the tasks have a merge
    (void)sh(git + "checkout -q -b t" + std::to_string(t) + " && " + git + "commit -q --allow-empty -m w && " + git +
             "checkout -q main && " + git + "merge -q --no-ff t" + std::to_string(t) + " -m 'Task (#" +
             std::to_string(t) + ")'");
  std::vector<SessionIn> list;
  std::string line =
      R"({"type":"assistant","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":2000,"cache_creation_input_tokens":30,"output_tokens":40}}})";
  std::string transcript;
  for (int i = 0; i < 200; ++i) transcript += line + "\n";
  // The id names both the transcript file and the session in the list, which ties the two
  // together. Titles cycle through #1 to #12: session 0 is on task 1, session 79 on task 8.
  for (int i = 0; i < 80; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0000aaaa-0000-0000-0000-%012d", i);
    write(root / "claude/projects" / project_folder_name(repo.string()) / (std::string(id) + ".jsonl"), transcript);
    list.push_back(SessionIn{"s" + std::to_string(i), "#" + std::to_string(i % 12 + 1) + " work", std::nullopt,
                             std::nullopt, repo.string(), id, std::nullopt});
  }
  const fs::path data = root / "data";
  // The ids x0 to x999 differ from the open sessions' ids, so no closed record shares an id with
  // an open session.
  for (int i = 0; i < 1000; ++i) {
    Closed c;
    c.key = "c" + std::to_string(i);
    c.name = "#" + std::to_string(i % 12 + 1) + " closed";
    c.cwd = repo.string();
    c.closed_at = 1000 + static_cast<uint64_t>(i);
    c.tokens = Tokens{1, 2, 3, 4};
    c.claude_id = "x" + std::to_string(i);
    (void)ledger_record_closed(data / kLedgerFile, c);
  }
  std::vector<MergeReq> merges;
  for (uint64_t t = 1; t <= 12; ++t) merges.push_back(MergeReq{t, std::nullopt, std::nullopt, repo.string()});

  HostFileService host_files;
  std::vector<double> cold, warm;
  // Each round resets the merge cache, so its first call searches again and the next five reuse
  // the results; that gives 5 cold and 25 warm figures.
  for (int i = 0; i < 5; ++i) {
    reset_merge_cache_for_tests();
    cold.push_back(bench::time_ms([&] { (void)token_account_body(host_files, data, list, merges); }));
    for (int j = 0; j < 5; ++j)
      warm.push_back(bench::time_ms([&] { (void)token_account_body(host_files, data, list, merges); }));
  }
  bench::report("token_account cold (12 merge searches)", cold);
  bench::report("token_account warm", warm);
  fs::remove_all(root);
  return 0;
}
