// Time to make a Claude session's attach plan (locating the companion tool,
// scanning Claude's settings, deciding, writing the settings and MCP files):
// with the companion's capability record already in hand (warm) and with it
// read first from `ondrel capabilities --json` (cold). Prints p50 and p95.
//
//   attach_plan_bench <ondrel program> [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/attach/attach_plan.hpp"

using namespace ondrel;
using ondrel::bench::report;
namespace fs = std::filesystem;

namespace {

// What the capability cache will read from the companion tool.
CapabilityRecord read_capabilities(const std::string& ondrel) {
  CapabilityRecord caps;
  auto run = process::run_with_timeout(process::Command::argv(ondrel, {"capabilities", "--json"}),
                                       std::chrono::seconds(8));
  if (!run) return caps;
  auto doc = json::parse(run->out);
  if (doc && doc->is_object() && doc->value("kind", "") == "capabilities") caps.capabilities = true;
  return caps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ondrel program> [runs]\n", argv[0]);
    return 2;
  }
  const std::string ondrel = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(20, std::atoi(argv[2])) : 200;
  char tmpl[] = "/tmp/attach-plan-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "home" / "proj" / ".git");
  fs::create_directories(root / "data");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("PATH", (fs::path(ondrel).parent_path().string() + ":/usr/bin:/bin").c_str(), 1);

  auto plan_once = [&](bool cold, const CapabilityRecord& warm) {
    auto start = std::chrono::steady_clock::now();
    ClaudeAttachInput in;
    in.base_settings = root / "data" / "claude-hooks.json";
    in.session_id = "bench-session";
    in.folder = (root / "home" / "proj").string();
    gather_claude_attach_input(in);
    in.caps = cold ? read_capabilities(ondrel) : warm;
    auto result = plan_claude_attach(in);
    if (result.settings_path.empty()) std::fprintf(stderr, "settings not written: %s\n", result.plan.hooks.why.c_str());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };

  const CapabilityRecord warm = read_capabilities(ondrel);
  std::vector<double> warm_ms, cold_ms;
  for (int i = 0; i < runs; ++i) warm_ms.push_back(plan_once(false, warm));
  for (int i = 0; i < runs / 10; ++i) cold_ms.push_back(plan_once(true, warm));
  report("attach plan, warm capability record", warm_ms);
  report("attach plan, cold capability record", cold_ms);
  fs::remove_all(root);
  return 0;
}
