// Pull-request review: the wall time of one `pr_review_detail` answer (the
// fake forge program in gh's place, at most five forge runs), and the diff
// reader over a 5 MB and a 50 MB unified diff with the memory it kept.
//
//   ninja -C build forges_bench && build/forges_bench
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/forges/diffs.hpp"
#include "features/forges/review.hpp"
#include "features/hostfs/service.hpp"

using namespace ondrel;
namespace fs = std::filesystem;
using ondrel::bench::peak_rss_kib;

namespace {

// Measures two parts of a pull-request review: parsing a large diff, and assembling one answer
// from forge commands. bench_diff feeds generated text to parse_unified_diff; bench_detail builds
// a scratch git project and a file of canned answers, then calls request_review_answer with the
// caches emptied and again with them filled. The diff part runs first, with its smaller size
// first, because a peak memory figure never falls: an earlier, larger load would hide the growth
// of a later one.
bool sh(const std::string& script, const fs::path& cwd) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}).in(cwd.string()));
  return r && r->success();
}

// Appends file sections of up to 5,000 alternating removed and added lines until the text reaches
// the asked size. A full section's lines take 2,500 * 10 + 2,500 * 20 = 75,000 bytes, so 5 MiB
// comes to about 70 files. The inner loop checks the size too, so the overshoot is at most one
// header or line, which the 4,096 spare bytes absorb without a reallocation.
std::string big_diff(size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  for (int file = 0; out.size() < bytes; ++file) {
    out += "diff --git a/f" + std::to_string(file) + " b/f" + std::to_string(file) + "\n@@ -1,1000 +1,1000 @@\n";
    for (int i = 0; i < 5000 && out.size() < bytes; ++i) out += (i % 2 ? "+added line of text\n" : "-old line\n");
  }
  return out;
}

void bench_diff() {
  for (size_t mb : {5, 50}) {
    std::string text = big_diff(mb << 20);
    // Taken after the input is built, so the input's own memory is already in the baseline.
    long before = peak_rss_kib();
    std::vector<double> ms;
    size_t files = 0;
    for (int i = 0; i < 5; ++i) ms.push_back(bench::time_ms([&] { files = forges::parse_unified_diff(text).size(); }));
    char label[80];
    std::snprintf(label, sizeof label, "parse_unified_diff %zu MB (%zu files kept)", mb, files);
    bench::report(label, ms);
    std::printf("    peak RSS above the input: %ld KiB\n", peak_rss_kib() - before);
  }
}

void bench_detail() {
  fs::path root = fs::temp_directory_path() / ("forges-bench-" + std::to_string(::getpid()));
  const fs::path bin = bench::fake_forge_world(root);
  sh("git init -q project && git -C project remote add origin https://github.com/owner/repo.git", root);
  // The same commit id goes into headRefOid and the verdict comment, so the verdict names the pull
  // request's current head.
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  std::string diff;
  for (int i = 0; i < 50; ++i)
    diff += "diff --git a/f" + std::to_string(i) + " b/f" + std::to_string(i) + "\n@@\n+x\n-y\n";
  Json pull = {{"number", 7},
               {"title", "T"},
               {"body", "b"},
               {"author", {{"login", "al"}}},
               {"headRefName", "feat"},
               {"headRefOid", head},
               {"baseRefName", "main"},
               {"mergeable", "MERGEABLE"},
               {"statusCheckRollup", Json::array({{{"state", "SUCCESS"}}})},
               {"comments", Json::array({{{"body", "Review verdict: ACCEPT (head " + head + ")"},
                                          {"author", {{"login", "rev"}}}}})}};
  // Each entry pairs a full command line with its output. Repository, host and number have to
  // agree with the origin remote made above and the requests for number 7 below.
  Json answers = Json::array(
      {{{"argv",
         {"gh", "pr", "view", "7", "-R", "owner/repo", "--json",
          "number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,"
          "isCrossRepository,isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments"}},
        {"json", pull}},
       {{"argv", {"gh", "pr", "diff", "7", "-R", "owner/repo", "--color", "never"}}, {"stdout", diff}},
       {{"argv", {"gh", "api", "--hostname", "github.com", "user"}}, {"json", {{"login", "me"}}}},
       {{"argv", {"gh", "api", "--hostname", "github.com", "repos/owner/repo"}},
        {"json", {{"default_branch", "main"}}}}});
  bench::write_file(bin / "forge-state.json", json::dump(Json{{"answers", answers}}));
  std::string project = (root / "project").string();
  login_shell_env();

  HostFileService host_files;
  std::vector<double> cold, warm;
  // The reset makes a round's first request need four forge runs; the second finds user and
  // default branch cached and needs just the view and the diff. Seven rounds thus come to 7 * (4 +
  // 2) = 42 runs for 14 answers, to compare with the log's line count.
  for (int i = 0; i < 7; ++i) {
    forges::reset_review_caches();
    cold.push_back(bench::time_ms([&] { forges::request_review_answer(host_files, std::nullopt, project, 7); }));
    warm.push_back(bench::time_ms([&] { forges::request_review_answer(host_files, std::nullopt, project, 7); }));
  }
  bench::report("pr_review_detail, 4 forge runs (caches empty)", cold);
  bench::report("pr_review_detail, 2 forge runs (user, branch cached)", warm);
  std::ifstream log(bin / "forge-log.jsonl");
  size_t runs = 0;
  for (std::string line; std::getline(log, line);) ++runs;
  std::printf("    forge runs in all: %zu for %zu answers\n", runs, cold.size() + warm.size());
  fs::remove_all(root);
}

}  // namespace

int main() {
  bench_diff();
  bench_detail();
  return 0;
}
