// Change size: measuring one request of 1,000 files with large diffs against
// a .gitattributes that holds a hostile pattern (stars that would make a
// backtracking matcher take exponential time). Target: under 100 ms.
//
//   ninja -C build change_size_bench && build/change_size_bench
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "features/change_size/change_size.hpp"

using namespace ondrel;
using namespace ondrel::change_size;

int main() {
  std::string diff = "--- a/f\n+++ b/f\n@@ -1,2000 +1,2000 @@\n";
  for (int i = 0; i < 2000; ++i) diff += (i % 2 ? "+added line of code\n" : "-deleted line of code\n");
  std::string attrs = "*.min.js -diff\ndist/** linguist-generated=true\n";
  std::string hostile;
  for (int i = 0; i < 200; ++i) hostile += "**a*";
  attrs += hostile + "b binary\n";
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i)
    paths.push_back("src/" + std::string(40, 'a') + "/mod" + std::to_string(i % 37) + "/" + std::string(60, 'a') +
                    std::to_string(i) + ".cc");
  std::vector<double> runs;
  size_t lines = 0;
  for (int r = 0; r < 20; ++r) {
    runs.push_back(bench::time_ms([&] {
      std::vector<ChangedFile> files;
      for (const auto& p : paths) {
        auto [a, d] = count_diff_lines(diff);
        files.push_back({p, a, d});
      }
      auto s = measure_files(files, generated_patterns(attrs), {});
      lines = s.lines;
    }));
  }
  bench::report("change size, 1,000 files + hostile pattern", runs);
  std::printf("counted lines %zu\n", lines);
}
