// Team verbs of the stand-in: the cloud's team stop ("cloud stop"), the
// team's members ("cloud members list") and the daemon's team routes
// ("chat.*", "cloud.members.list", "cloud.unlink"), each scripted by the
// scenario so tests can play every answer the application must read.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "standin.hpp"

namespace standin_team {

using standin::Json;

// Answers the team stop, the member list and the team's daemon routes, from the scenario where it
// scripts an answer and from built-in values otherwise. Command lines enter through team_verbs and
// route requests through team_routes; an empty optional from either means the request is not
// answered here. Only the built-in team stop keeps state: each call loads the switch state, and a
// stop or release saves it back, so a later status call sees it. Scripted answers go through play
// and leave that state as it was.
bool has(const std::vector<std::string>& args, const char* word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// The first match wins. A missing option and one with nothing after the prefix both give empty
// text, so callers cannot tell them apart.
std::string value_of(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return "";
}

// Plays {out (printed as it is) | json, err, exit, sleep_ms}.
int play(const Json& spec) {
  // The wait comes before any output, so a caller sees silence for the whole delay.
  if (int ms = standin::sc<int>(spec, "sleep_ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // A text "out" wins over "json"; an "out" of another type is passed over, and with neither
  // nothing is printed.
  if (spec.contains("out") && spec["out"].is_string()) {
    std::cout << spec["out"].get<std::string>();
  } else if (spec.contains("json")) {
    standin::print_json(spec["json"]);
  }
  // Flushed here so that the output goes out ahead of the error text when both streams share one
  // target.
  std::cout.flush();
  if (spec.contains("err") && spec["err"].is_string()) std::cerr << spec["err"].get<std::string>();
  return standin::sc<int>(spec, "exit", 0);
}

std::string utc_now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  // The format gives 20 characters for a four-digit year, which fits the buffer with its end mark.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The team stop kept in the switch state: {stopped, since, reason, generation}.
int cloud_stop(const std::vector<std::string>& args, const Json& s) {
  Json state = standin::load_state();
  // Before the first stop the generation is 0, so that stop gets generation 1.
  Json stop = state.value("team_stop", Json{{"stopped", false}, {"generation", 0}});
  // Status is tested before release, so a call with both flags only reports.
  if (has(args, "--status")) {
    if (s.contains("cloud_stop_status")) return play(s["cloud_stop_status"]);
    standin::print_json(stop);
    return 0;
  }
  if (has(args, "--release")) {
    if (s.contains("cloud_stop_release")) return play(s["cloud_stop_release"]);
    // Without "--confirm=" the slug is empty, which fails the comparison with the default name
    // "team".
    std::string slug = value_of(args, "--confirm=");
    if (slug != standin::sc<std::string>(s, "team_slug", "team")) {
      standin::print_json(
          {{"ok", false}, {"error", {{"code", "confirm_mismatch"}, {"message", "That is not the team's name."}}}});
      return 1;
    }
    // Rebuilding the object drops since, by and reason but keeps the generation: stop gives 1,
    // release keeps 1, the next stop gives 2.
    stop = {{"stopped", false}, {"generation", stop.value("generation", 0)}};
    state["team_stop"] = stop;
    standin::save_state(state);
    standin::print_json({{"ok", true}, {"released", true}, {"generation", stop["generation"]}});
    return 0;
  }
  std::string reason = value_of(args, "--reason=");
  // This comes before the scripted answer, so a stop without a reason ends with status 2 whatever
  // "cloud_stop" holds.
  if (reason.empty()) {
    std::cerr << "error: unexpected argument\n";
    return 2;
  }
  if (s.contains("cloud_stop")) return play(s["cloud_stop"]);
  // The new object is built from the old one before it replaces it. A stop on an already stopped
  // team also raises the generation and takes the new reason and time.
  stop = {{"stopped", true},
          {"since", utc_now()},
          {"by", "standin"},
          {"reason", reason},
          {"generation", stop.value("generation", 0) + 1}};
  state["team_stop"] = stop;
  standin::save_state(state);
  standin::print_json({{"ok", true}, {"since", stop["since"]}, {"generation", stop["generation"]}});
  return 0;
}

// The second member has no email, so a reader meets both forms of a user.
Json default_members() {
  return Json{
      {"contract", "local-read/1"},
      {"kind", "cloud.members.list"},
      {"items",
       Json::array({{{"user", {{"id", "u-1"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
                     {"role", "owner"},
                     {"instances_connected", 1}},
                    {{"user", {{"id", "u-2"}, {"name", "Bo"}}}, {"role", "member"}, {"instances_connected", 0}}})}};
}

std::optional<int> team_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() >= 2 && args[0] == "cloud" && args[1] == "stop") return cloud_stop(args, s);
  if (args.size() >= 3 && args[0] == "cloud" && args[1] == "members" && args[2] == "list") {
    if (s.contains("members_cli")) return play(s["members_cli"]);
    standin::print_json(default_members());
    return 0;
  }
  return std::nullopt;
}

// A match at position 0 makes "chat." a prefix test: "chat.send" passes, "my.chat.send" does not.
bool team_kind(const std::string& kind) {
  return kind.rfind("chat.", 0) == 0 || kind == "cloud.members.list" || kind == "cloud.unlink";
}

// "team_routes": {kind: {status, body (a JSON value; "contract" added unless
// "no_contract"), raw (text sent as it is)}}.
std::optional<standin::RouteAnswer> team_routes(const std::string& kind, const std::string& method,
                                                const std::string& path, const Json& body, const Json& s) {
  // Leaving before the log line keeps kinds of other handlers out of the team log.
  if (!team_kind(kind)) return std::nullopt;
  standin::log_line({{"team_route", {{"kind", kind}, {"method", method}, {"path", path}, {"body", body}}}});
  const Json routes = s.value("team_routes", Json::object());
  if (routes.is_object() && routes.contains(kind)) {
    const Json& spec = routes[kind];
    int status = standin::sc<int>(spec, "status", 200);
    // Raw text skips the JSON step and the added contract, so a test can send a body that does not
    // parse.
    if (spec.contains("raw") && spec["raw"].is_string()) return standin::RouteAnswer{status, spec["raw"]};
    Json doc = spec.value("body", Json::object());
    if (doc.is_object() && !standin::sc<bool>(spec, "no_contract", false)) {
      // The contract is set first and the body's keys are copied over it, so a body with its own
      // "contract" keeps that value. A body that is not an object, such as a list, goes out
      // unchanged.
      Json out{{"contract", "local-read/1"}};
      for (const auto& [k, v] : doc.items()) out[k] = v;
      doc = out;
    }
    return standin::RouteAnswer{status, doc.dump()};
  }
  if (kind == "cloud.members.list") return standin::RouteAnswer{200, default_members().dump()};
  if (kind == "cloud.unlink")
    return standin::RouteAnswer{200, Json{{"contract", "local-read/1"},
                                          {"ok", true},
                                          {"removed", "link"},
                                          {"vault", {{"name", "team/vault"}}},
                                          {"drafts_dropped", 0},
                                          {"link_file", "removed"}}
                                         .dump()};
  return std::nullopt;  // the daemon's echo answer
}

// These objects hand the two functions over when they are constructed, so nothing in this
// namespace calls them directly.
standin::StandinVerbs verbs(&team_verbs);
standin::StandinRoutes routes(&team_routes);

}  // namespace standin_team
