// A project's policy layers as the companion tool keeps them:
//   policy layers --json --project-root ROOT
//   policy change --json --project-root ROOT --level L --expected-revision R --op OP --rule JSON
//   policy history --json --project-root ROOT
// and the routes of the kinds "policies.layers" (GET), "policies.changed"
// (POST) and "policies.history" (GET), only when the scenario has a
// "policies" object (other scenarios script these reads themselves). Every change is logged as
// {"policy_change": {via, level, op, expected_revision, rule}}. The
// scenario's "policies" object shapes the answers: "layers" (the layers
// document), "post_fault" ("error": a 500 after the change was taken;
// "hang": no answer for "hang_s" seconds, 40 by default; "gone": a 404 with a
// local-read error body, the change not taken), "change_stdout" and
// "change_stderr" (what `policy change` prints in place of its answer).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "standin.hpp"

namespace standin_policies {

using standin::Json;

Json policies(const Json& s) {
  auto it = s.find("policies");
  return it != s.end() && it->is_object() ? *it : Json::object();
}

bool scripted(const Json& s) {
  auto it = s.find("policies");
  return it != s.end() && it->is_object();
}

Json layers_doc(const Json& s) {
  Json p = policies(s);
  Json doc = p.contains("layers")
                 ? p["layers"]
                 : Json{{"cloud", {{"state", "none"}, {"rules", Json::array()}}},
                        {"project", {{"rules", Json::array()}, {"revision", "p1"}, {"editable", true}}},
                        {"personal", {{"rules", Json::array()}, {"revision", "u1"}, {"editable", true}}}};
  doc["kind"] = "policies.layers";
  doc["contract"] = "local-read/1";
  return doc;
}

Json history_doc() {
  return {{"kind", "policies.history"},
          {"contract", "local-read/1"},
          {"entries", Json::array({{{"op", "add"},
                                    {"rule_id", "project:logs"},
                                    {"level", "project"},
                                    {"actor", "ada"},
                                    {"at", "2026-01-02T10:00:00Z"}}})},
          {"total", 1}};
}

Json changed(const std::string& via, const std::string& level, const std::string& op, const std::string& revision,
             const Json& rule) {
  standin::log_line({{"policy_change",
                      {{"via", via}, {"level", level}, {"op", op}, {"expected_revision", revision}, {"rule", rule}}}});
  std::string name = rule.is_object() ? rule.value("name", "") : "";
  return {
      {"kind", "policies.changed"},    {"contract", "local-read/1"}, {"applied", true},    {"level", level}, {"op", op},
      {"rule_id", level + ":" + name}, {"revision", "next"},         {"evidence", nullptr}};
}

std::optional<int> policy_verbs(const std::vector<std::string>& args, const Json& s) {
  if (!scripted(s) || args.size() < 2 || args[0] != "policy") return std::nullopt;
  if (args[1] == "layers") standin::print_json(layers_doc(s));
  else if (args[1] == "history") standin::print_json(history_doc());
  else if (args[1] == "change" && policies(s).contains("change_stdout")) {
    std::fputs(standin::sc<std::string>(policies(s), "change_stdout", "").c_str(), stdout);
    std::fputs(standin::sc<std::string>(policies(s), "change_stderr", "").c_str(), stderr);
    return 1;
  } else if (args[1] == "change") {
    Json rule = Json::parse(standin::arg_after(args, "--rule"), nullptr, false);
    standin::print_json(changed("cli", standin::arg_after(args, "--level"), standin::arg_after(args, "--op"),
                                standin::arg_after(args, "--expected-revision"), rule));
  } else {
    return std::nullopt;
  }
  return 0;
}

std::optional<standin::RouteAnswer> policy_routes(const std::string& kind, const std::string&, const std::string&,
                                                  const Json& body, const Json& s) {
  if (!scripted(s)) return std::nullopt;
  if (kind == "policies.layers") return standin::RouteAnswer{200, layers_doc(s).dump()};
  if (kind == "policies.history") return standin::RouteAnswer{200, history_doc().dump()};
  if (kind != "policies.changed") return std::nullopt;
  const Json b = body.is_object() ? body : Json::object();
  auto text = [&](const char* k) {
    return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : std::string();
  };
  if (standin::sc<std::string>(policies(s), "post_fault", "") == "gone")
    return standin::RouteAnswer{
        404, Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", "no such route"}}.dump()};
  Json answer = changed("service", text("level"), text("op"), text("expected_revision"), b.value("rule", Json()));
  std::string fault = standin::sc<std::string>(policies(s), "post_fault", "");
  if (fault == "error") return standin::RouteAnswer{500, "internal error"};
  if (fault == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(standin::sc<int>(policies(s), "hang_s", 40)));
    return standin::RouteAnswer{504, "late"};
  }
  return standin::RouteAnswer{200, answer.dump()};
}

static standin::StandinVerbs verbs(&policy_verbs);
static standin::StandinRoutes routes(&policy_routes);

}  // namespace standin_policies
