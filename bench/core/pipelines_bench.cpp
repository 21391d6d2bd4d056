// Pipelines: the wall time of a 50-request GitLab pass against the fake
// forge program (one list and one detail run per request), redaction over
// 1 MiB of log text (should grow linearly), and the peak memory of
// log_tail over a 50 MB job log.
//
//   ninja -C build pipelines_bench && build/pipelines_bench
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/forges/cli.hpp"
#include "features/hostfs/service.hpp"
#include "features/pipelines/pipeline_jobs.hpp"
#include "features/pipelines/pipelines.hpp"

using namespace ondrel;
namespace fs = std::filesystem;
using ondrel::bench::peak_rss_kib;

namespace {

// Times three polls of a project whose forge answers are written beforehand: 50 detail answers and
// one list answer, 51 in all, each stored with the argument list it belongs to.
void bench_gitlab_pass() {
  fs::path root = fs::temp_directory_path() / ("pipelines-bench-" + std::to_string(::getpid()));
  const fs::path bin = bench::fake_forge_world(root);
  // Only the address is recorded; adding a remote contacts no server.
  bench::sh(root, "git init -q project && git -C project remote add origin https://gitlab.com/group/app.git");
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  Json list = Json::array(), answers = Json::array();
  for (uint64_t n = 1; n <= 50; ++n) {
    list.push_back({{"iid", n}});
    Json view = {{"iid", n},
                 {"title", "T"},
                 {"sha", head},
                 {"source_branch", "f" + std::to_string(n)},
                 {"target_branch", "main"},
                 {"has_conflicts", false},
                 {"head_pipeline", {{"id", n}, {"status", "success"}, {"sha", head}}}};
    Json a = {{"json", view}};
    // The arguments come from the forges helpers and are not spelled out here, so the stored
    // answers follow a change in how those commands are built.
    a["argv"] = forges::glab_mr_view_args("group/app", n);
    answers.push_back(a);
  }
  Json l = {{"json", list}};
  l["argv"] = forges::glab_mr_list_args("group/app");
  answers.push_back(l);
  bench::write_file(bin / "forge-state.json", json::dump(Json{{"answers", answers}}));
  HostFileService host_files;
  std::vector<double> ms;
  size_t count = 0;
  for (int i = 0; i < 3; ++i)
    ms.push_back(bench::time_ms([&] {
      auto a = pipelines::poll_pipelines(host_files, std::nullopt, (root / "project").string(), false);
      // count keeps the last successful poll's number and stays 0 if no poll ends in PollDone. The
      // label prints it, so a pass that read fewer than 50 requests can be seen beside its time.
      if (auto* done = std::get_if<pipelines::PollDone>(&a)) count = done->mrs.size();
    }));
  char label[80];
  std::snprintf(label, sizeof label, "GitLab pass, 50 requests (%zu read)", count);
  bench::report(label, ms);
  fs::remove_all(root);
}

void bench_redaction() {
  // The second size is four times the first, so linear growth shows as about four times the time.
  // The text may exceed the size by less than one line.
  for (size_t kib : {256, 1024}) {
    std::string text;
    while (text.size() < kib * 1024)
      text += "step ok token: abc Authorization x https://host/a?b=c password and more words here\n";
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) ms.push_back(bench::time_ms([&] { (void)pipelines::redact_secrets(text); }));
    char label[80];
    std::snprintf(label, sizeof label, "redact_secrets %zu KiB", kib);
    bench::report(label, ms);
  }
}

void bench_log_tail() {
  std::string log;
  log.reserve(50u << 20);
  for (int i = 0; log.size() < (50u << 20); ++i)
    log += (i % 100 == 0 ? "error: step " : "\x1b[32mok\x1b[0m progress 10%\rprogress 100% step ") + std::to_string(i) +
           "\n";
  // Read after the log is built, so that the input's own memory is not counted as log_tail's.
  long before = peak_rss_kib();
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) ms.push_back(bench::time_ms([&] { (void)pipelines::log_tail(log); }));
  bench::report("log_tail 50 MB", ms);
  std::printf("    peak RSS above the input: %ld KiB\n", peak_rss_kib() - before);
}

}  // namespace

int main() {
  bench_redaction();
  bench_log_tail();
  bench_gitlab_pass();
}
