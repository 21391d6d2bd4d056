// The local bus snapshot with 300 messages and 100 agents: from a fresh
// message view (only presence is asked of the service, here the registry
// stands in for it) and from the registry file with the process table.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/core/bench_support.hpp"
#include "features/bus/snapshot.hpp"
#include "features/companion/client/message_view.hpp"

namespace fs = std::filesystem;
using namespace ondrel;

int main() {
  const fs::path data = fs::temp_directory_path() / ("bus-bench-" + std::to_string(::getpid()));
  fs::create_directories(data / "agents");
  ::setenv("ONDREL_DATA_DIR", data.c_str(), 1);
  // Nothing listens and nothing is started: the snapshot reads the registry.
  std::ofstream(data / "standin-scenario.json") << "{}";
  ::setenv("PATH", "/nonexistent", 1);

  Json agents = Json::array(), pad = Json::array(), rows = Json::array();
  for (int i = 0; i < 100; ++i)
    agents.push_back(Json{{"agent_id", "agent-" + std::to_string(i)},
                          {"pid", 100000 + i},
                          {"role", "worker"},
                          {"transport", {{"host", "local"}}}});
  for (int i = 0; i < 300; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-01-01T%02d:%02d:%02d.000000Z", i / 3600, (i / 60) % 60, i % 60);
    Json m = {{"id", "m-" + std::to_string(i)},
              {"from_agent", "agent-" + std::to_string(i % 100)},
              {"to_agent", "agent-" + std::to_string((i + 1) % 100)},
              {"message", std::string(200, 'x')},
              {"timestamp", ts},
              {"metadata", {{"cloud.thread", "t"}}}};
    pad.push_back(m);
    rows.push_back(Json{{"id", m["id"]},
                        {"from", m["from_agent"]},
                        {"to", m["to_agent"]},
                        {"message", m["message"]},
                        {"timestamp", ts}});
  }
  std::ofstream(data / "agents/registry.json") << json::dump(Json{{"agents", agents}, {"scratchpad", pad}});

  std::vector<double> from_registry;
  for (int i = 0; i < 20; ++i) from_registry.push_back(bench::time_ms([] { (void)bus::bus_snapshot_build({}); }));
  bench::report("bus_snapshot from the registry with ps (300 messages, 100 agents)", from_registry);

  std::vector<double> from_view;
  for (int i = 0; i < 50; ++i) {
    on_view_snapshot(Json{{"view", "messages"}, {"rows", rows}}, "");
    from_view.push_back(bench::time_ms([] { (void)bus::bus_view_cached(); }));
  }
  bench::report("bus view read, fresh (300 messages)", from_view);
  fs::remove_all(data);
  return 0;
}
