// The hotspot hints command at its bounds: 200 works of 400 files and
// 20,000 characters of text each, against a project with 64 hot spots and
// 200 recorded conflicts of two units each. The command answers on the
// dispatcher's thread, so the whole call should stay under 20 ms. Most of
// what remains is building and freeing the answer's JSON.
#include <memory>
#include <string>
#include <vector>

#include "bench/core/bench_support.hpp"
#include "features/hotspot_hints/hotspots.hpp"

using namespace ondrel;

int main() {
  Json hotspots = Json::array(), claims = Json::array(), queue = Json::array();
  for (int i = 0; i < 64; ++i)
    hotspots.push_back({{"path", "src/mod" + std::to_string(i) + "/routes.rs"},
                        {"key", "fn:Router:route" + std::to_string(i)},
                        {"pattern", i % 2 ? "route_table" : "generated"},
                        {"writes", i}});
  for (int i = 0; i < 200; ++i) {
    Json units = Json::array();
    for (int u = 0; u < 2; ++u) units.push_back("src/mod" + std::to_string((i * 2 + u) % 400) + "/routes.rs#fn:x");
    claims.push_back({{"kind", "conflict"}, {"a", i}, {"b", i + 1}, {"units", units}});
    queue.push_back({{"number", i}, {"title", "Request " + std::to_string(i)}});
  }
  Json status = {{"projects", Json::array({{{"name", "web"}, {"forge", "gitlab"}, {"queue", queue},
                                            {"claims", claims}, {"hotspots", hotspots}}})}};
  hotspot_hints::set_landing_snapshot(
      std::make_shared<hotspot_hints::LandingSnapshot>(hotspot_hints::landing_snapshot_from_status(status)));

  std::string text;
  for (int i = 0; text.size() < 20000; ++i)
    text += "Change routes.rs and src/mod" + std::to_string(i % 90) + "/routes.rs:12 (see Router::route_" +
            std::to_string(i) + ") ";
  std::vector<Json> works;
  for (int w = 0; w < 200; ++w) {
    Json files = Json::array();
    for (int f = 0; f < 400; ++f)
      files.push_back(f % 5 == 0 ? "src/mod" + std::to_string(f % 80) + "/routes.rs"
                                 : "src/deep/folder/number" + std::to_string(f) + "/file_" + std::to_string(w) + ".rs");
    works.push_back({{"project", "web"}, {"number", w}, {"files", files}, {"text", text}});
  }
  size_t hints = 0;
  std::vector<double> ms;
  for (int r = 0; r < 9; ++r)
    ms.push_back(bench::time_ms([&] {
      Json out = hotspot_hints::hotspot_hints_for_works(works);
      hints = 0;
      for (const auto& w : out) hints += w["hints"].size();
    }));
  bench::report("landing_hotspots_200_works_400_files_20k_text", ms);
  std::printf("hints answered: %zu (target: under 20 ms)\n", hints);
  return 0;
}
