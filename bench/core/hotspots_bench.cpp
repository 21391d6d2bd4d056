// The hotspot hints command at its bounds: 200 works of 400 files and
// 20,000 characters of text each, against a project with 64 hot spots and
// 200 recorded conflicts of two units each. The command answers on the
// dispatcher's thread, so the whole call, from the parsed call to the
// answer's text, should stay under 20 ms. Each work has a text of its own.
// The dispatcher lets the call's 6.8 MB of arguments go on a worker, so the
// call's figure holds the hints, their text and the answer's hand-over; the
// hints and their text are also measured alone, and reading the call's JSON
// text (done by the bridge before the dispatcher sees it) apart.
#include <memory>
#include <string>
#include <vector>

#include "app_api/dispatch.hpp"
#include "bench/core/bench_support.hpp"
#include "features/hotspot_hints/hotspots.hpp"
#include "features/landing/landing_status.hpp"

using namespace ondrel;

namespace ondrel::hotspot_hints {
void register_commands(Dispatcher& d);
}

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
    queue.push_back({{"number", i}, {"title", "Request " + std::to_string(i)}, {"state", "waiting"}});
  }
  Json status = {
      {"v", 1},
      {"projects",
       Json::array(
           {{{"name", "web"}, {"forge", "gitlab"}, {"queue", queue}, {"claims", claims}, {"hotspots", hotspots}}})}};
  auto read = landing::parse_landing_status(json::dump(status));
  if (!read) {
    std::printf("status not read: %s\n", read.error().c_str());
    return 1;
  }
  hotspot_hints::set_landing_snapshot(std::make_shared<hotspot_hints::LandingSnapshot>(landing::hints_snapshot(*read)));

  Json works = Json::array();
  for (int w = 0; w < 200; ++w) {
    std::string text;
    for (int i = w; text.size() < 20000; ++i)
      text += "Change routes.rs and src/mod" + std::to_string(i % 90) + "/routes.rs:12 (see Router::route_" +
              std::to_string(i) + ") ";
    Json files = Json::array();
    for (int f = 0; f < 400; ++f)
      files.push_back(f % 5 == 0 ? "src/mod" + std::to_string(f % 80) + "/routes.rs"
                                 : "src/deep/folder/number" + std::to_string(f) + "/file_" + std::to_string(w) + ".rs");
    works.push_back({{"project", "web"}, {"number", w}, {"files", files}, {"text", text}});
  }
  Json body = {{"works", works}};
  const std::string body_text = json::dump(body);

  Dispatcher d;
  hotspot_hints::register_commands(d);
  size_t hints = 0, bytes = 0;
  std::vector<double> call_ms, hints_ms, parse_ms;
  for (int r = 0; r < 15; ++r) {
    std::string answer;
    Call c;
    c.name = "landing_hotspots";
    c.body = body;
    c.reply = std::make_shared<Reply>([&](bool, std::string text) { answer = std::move(text); });
    call_ms.push_back(bench::time_ms([&] { d.dispatch(std::move(c)); }));
    bytes = answer.size();
    hints = 0;
    for (const auto& w : Json::parse(answer)) hints += w["hints"].size();
    hints_ms.push_back(bench::time_ms([&] { (void)hotspot_hints::hotspot_hints_for_works(works); }));
    parse_ms.push_back(bench::time_ms([&] { (void)json::parse(body_text); }));
  }
  bench::report("landing_hotspots_200_works_400_files_20k_text", call_ms);
  bench::report("  of which the hints and their text", hints_ms);
  bench::report("reading the call's JSON text (bridge, for reference)", parse_ms);
  std::printf("hints answered: %zu, answer %zu bytes, call %zu bytes (target: under 20 ms)\n", hints, bytes,
              body_text.size());
  return 0;
}
