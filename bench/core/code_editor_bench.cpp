// The editor's core on large inputs: `code_tree` over a repository of
// 60,000 files (git's list) and over a folder walk of the same size, a
// read of a 5 MiB file (without the companion tool: read directly), and a
// 5 MiB save through a companion tool that writes and answers like the
// real one (time and peak memory). Prints median and p95 of each.
//
//   code_editor_bench [runs]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/code/file_reads.hpp"
#include "features/code/file_tree.hpp"
#include "features/code/project_files.hpp"
#include "features/code/save.hpp"
#include "features/hostfs/service.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

void sh(const std::string& script, const fs::path& in) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}).in(in.string()));
  if (!r || !r->success()) std::fprintf(stderr, "setup failed: %s\n", script.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  char tmpl[] = "/tmp/code-editor-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  // No companion tool on the PATH: reads go directly, as with no service.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  sh("for d in $(seq 0 599); do mkdir -p src/d$d; for f in $(seq 0 99); do : > src/d$d/f$f.ts; done; done", repo);
  fs::path walk = root / "walk";
  fs::create_directories(walk);
  sh("cp -r ../repo/src .", walk);
  sh("git init -q . && git add -A", repo);

  HostFileService host_files;
  std::vector<double> ms;
  size_t n = 0;
  for (int i = 0; i < runs; ++i)
    ms.push_back(
        bench::time_ms([&] { n = code::list_project_files(host_files, std::nullopt, repo.string())->files.size(); }));
  std::printf("git list: %zu files\n", n);
  bench::report("code_tree, git, 60,000 files (50,000 kept)", ms);
  ms.clear();
  for (int i = 0; i < runs; ++i)
    ms.push_back(
        bench::time_ms([&] { n = code::list_project_files(host_files, std::nullopt, walk.string())->files.size(); }));
  bench::report("code_tree, walk, 60,000 files (50,000 kept)", ms);

  std::string big;
  for (size_t i = 0; big.size() + 64 < code::kReadMax; ++i)
    big += "const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  std::ofstream(repo / "big.ts", std::ios::binary) << big;
  ms.clear();
  for (int i = 0; i < runs; ++i)
    ms.push_back(
        bench::time_ms([&] { (void)code::read_editor_file(host_files, std::nullopt, repo.string(), "big.ts"); }));
  bench::report("code_read, 5 MiB file", ms);

  // A companion tool that writes its standard input and answers one line.
  const fs::path tool = root / "ondrel";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "while [ \"$1\" != --path ]; do shift; done; p=\"$2\"\n"
                         "cat > \"$p\"; n=$(wc -c < \"$p\")\n"
                         "printf '{\"kind\":\"client.fs_write\",\"path\":\"%s\",\"bytes\":%s}\\n' \"$p\" \"$n\"\n";
  ::chmod(tool.c_str(), 0755);
  const long before = bench::peak_rss_kib();
  ms.clear();
  std::string text = big;
  std::string base = code::fnv1a_hex(big);
  for (int i = 0; i < runs; ++i) {
    text[10] = static_cast<char>('a' + i % 20);
    ms.push_back(bench::time_ms([&] {
      auto r = code::save_through_ondrel(host_files, std::nullopt, repo.string(), "big.ts", text, base,
                                         code::SaveChannel{tool.string()});
      if (!r || !(*r)["ok"].get<bool>()) std::fprintf(stderr, "save failed\n");
    }));
    base = code::fnv1a_hex(text);
  }
  bench::report("code_write, 5 MiB through the tool", ms);
  std::printf("peak memory: %ld KiB before the saves, %ld KiB after (the text is %zu KiB)\n", before,
              bench::peak_rss_kib(), text.size() / 1024);
  fs::remove_all(root);
  return 0;
}
