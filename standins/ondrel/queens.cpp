// The daemon's Orchestrator registrations: a stateful list of queens behind
// POST /v1/local/queens (add) and /v1/local/queens/remove, kept in
// <data>/standin-queens.json, with the scenario's "queens" switches for the
// faults a real daemon shows.
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "standin.hpp"

namespace standin_queens {

using standin::Json;

std::mutex g_mu;

std::string list_path() { return standin::data_folder() + "/standin-queens.json"; }

Json load_list() {
  std::ifstream in(list_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json j = Json::parse(text, nullptr, false);
  return j.is_array() ? j : Json::array();
}

void save_list(const Json& list) {
  const std::string tmp = list_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << list.dump();
  }
  std::rename(tmp.c_str(), list_path().c_str());
}

// Switches under the scenario's "queens": "delay_ms" (wait before
// answering), "status" (answer that status with a plain text, as a daemon
// without the route does), "error" ({code, message}: an error document),
// "leave_out" (the add is taken but the list leaves the session out).
std::optional<standin::RouteAnswer> queens_route(const std::string& kind, const std::string& /*method*/,
                                                 const std::string& path, const Json& body, const Json& s) {
  if (kind != "queens.list") return std::nullopt;
  const Json sw = s.contains("queens") && s["queens"].is_object() ? s["queens"] : Json::object();
  if (int ms = standin::sc<int>(sw, "delay_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (int status = standin::sc<int>(sw, "status", 0); status > 0) return standin::RouteAnswer{status, "no such route"};
  if (sw.contains("error") && sw["error"].is_object())
    return standin::RouteAnswer{409, Json{{"contract", "local-read/1"}, {"ok", false}, {"error", sw["error"]}}.dump()};
  const std::string id = body.is_object() ? body.value("session_id", "") : "";
  std::lock_guard lk(g_mu);
  Json list = load_list();
  Json kept = Json::array();
  for (const auto& q : list)
    if (q.value("session_id", "") != id) kept.push_back(q);
  const bool add = path == "/v1/local/queens";
  if (add && !id.empty()) kept.push_back({{"session_id", id}, {"name", body.value("name", "")}});
  save_list(kept);
  Json shown = Json::array();
  for (const auto& q : kept)
    if (!(standin::sc<bool>(sw, "leave_out", false) && q.value("session_id", "") == id)) shown.push_back(q);
  // The request is echoed as every other route does, with the list.
  return standin::RouteAnswer{200, Json{{"contract", "local-read/1"},
                                        {"kind", "queens.list"},
                                        {"ok", true},
                                        {"method", "POST"},
                                        {"path", path},
                                        {"body", body},
                                        {"queens", shown}}
                                       .dump()};
}

// `queens --json`: the list as the daemon keeps it.
std::optional<int> queens_verbs(const std::vector<std::string>& args, const Json&) {
  if (args.empty() || args[0] != "queens") return std::nullopt;
  std::lock_guard lk(g_mu);
  standin::print_json(Json{{"kind", "queens.list"}, {"queens", load_list()}});
  return 0;
}

standin::StandinRoutes routes_reg(&queens_route);
standin::StandinVerbs verbs_reg(&queens_verbs);

}  // namespace standin_queens
