// The health view's periodic reads: `qv_services`' status built while its
// owners' caches are warm (the view asks every 15 s), and a health report
// built with a 20 MB Claude Code settings file (cold: parsed; warm: the
// unchanged file is only looked at). Prints p50 and p95.
//
//   health_bench <ondrel program> [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "features/attach/claude_json.hpp"
#include "features/hygiene/health_report.hpp"
#include "features/hygiene/service_status.hpp"

using namespace ondrel;
using ondrel::bench::report;
using ondrel::bench::time_ms;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// About 20 MB of projects, each with its own servers and history.
void write_big_settings(const fs::path& file) {
  std::ofstream out(file);
  out << R"({"numStartups":4,"mcpServers":{"ondrel":{"command":"ondrel","args":["mcp"]}},"projects":{)";
  const std::string history(1800, 'h');
  for (int i = 0; i < 10000; ++i) {
    if (i) out << ',';
    out << "\"/home/me/p" << i << R"(":{"mcpServers":{"s":{"command":"x"}},"history":[{"display":")" << history
        << R"("}]})";
  }
  out << "}}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ondrel = argc > 1 ? fs::absolute(argv[1]).string() : "";
  if (ondrel.empty()) return std::fprintf(stderr, "usage: health_bench <ondrel program> [runs]\n"), 2;
  const int runs = std::max(20, argc > 2 ? std::atoi(argv[2]) : 200);
  fs::path root = fs::temp_directory_path() / ("health-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "data");
  for (auto [name, value] : {std::pair<const char*, std::string>{"HOME", (root / "home").string()},
                             {"ONDREL_DATA_DIR", (root / "data").string()},
                             {"PATH", fs::path(ondrel).parent_path().string() + ":/usr/bin:/bin"}})
    ::setenv(name, value.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");

  // The services status: the first read fills the caches, the rest hit them.
  hygiene::read_service_status();
  std::vector<double> services;
  for (int i = 0; i < runs; ++i) services.push_back(time_ms([] { hygiene::read_service_status(); }));
  report("qv_services, caches warm", services);

  const fs::path settings = root / "home" / ".claude.json";
  write_big_settings(settings);
  std::printf("settings file: %.1f MB\n", static_cast<double>(fs::file_size(settings)) / 1e6);
  std::vector<double> cold, warm;
  for (int i = 0; i < 10; ++i) {
    reset_claude_json_cache_for_tests();
    cold.push_back(time_ms([&] { (void)read_json_cached_by_mtime(settings); }));
  }
  for (int i = 0; i < runs; ++i) warm.push_back(time_ms([&] { (void)read_json_cached_by_mtime(settings); }));
  report("20 MB settings view, parsed", cold);
  report("20 MB settings view, unchanged", warm);

  std::vector<double> builds;
  for (int i = 0; i < 5; ++i) builds.push_back(time_ms([] { (void)hygiene::health_report(true); }));
  report("qv_health forced (runs the doctor)", builds);
  std::vector<double> hits;
  for (int i = 0; i < runs; ++i) hits.push_back(time_ms([] { (void)hygiene::health_report(false); }));
  report("qv_health from its cache", hits);

  fs::remove_all(root);
  return 0;
}
