// Leases on the agent bus: `bus leases|claim|release --json` on the command
// line and the daemon's routes of the kinds "bus.leases", "bus.claim" and
// "bus.release". The leases live in the switch state (seeded from the
// scenario's `leases`), so a claim shows in the next listing and a release
// takes it away; the scenario's `lease_faults` plays the tool's faults.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "standin.hpp"

namespace standin_leases {

using standin::Json;

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

// A member as text; "" when it is missing or no string.
std::string text(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json table(const Json& s) {
  Json state = standin::load_state();
  if (state.contains("leases") && state["leases"].is_array()) return state["leases"];
  return s.contains("leases") && s["leases"].is_array() ? s["leases"] : Json::array();
}

void keep(const Json& leases) {
  Json state = standin::load_state();
  state["leases"] = leases;
  standin::save_state(state);
}

Json list_answer(const Json& s) {
  return Json{{"contract", "local-read/1"}, {"kind", "bus.leases"}, {"leases", table(s)}};
}

// The time `minutes` (digits as text or a number) from now, as RFC 3339.
std::string expiry_in(const Json& minutes) {
  long m = 15;
  try {
    m = minutes.is_string() ? std::stol(minutes.get<std::string>()) : minutes.is_number() ? minutes.get<long>() : 15;
  } catch (...) {
  }
  std::time_t t = std::time(nullptr) + m * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A claim: granted unless another agent holds the same resource; a claim by
// the holder itself is answered as not granted, held by itself.
Json claim_answer(const Json& s, const std::string& agent, const std::string& kind, const std::string& resource,
                  const Json& minutes) {
  Json leases = table(s);
  for (const auto& l : leases)
    if (text(l, "resource_kind") == kind && (text(l, "resource_ref") == resource || text(l, "path") == resource))
      return Json{{"kind", "bus.claim"}, {"granted", false}, {"held_by", text(l, "owner_agent_id")}, {"lease", l}};
  int n = standin::sc<int>(standin::load_state(), "lease_seq", 0) + 1;
  Json lease = {{"lease_ref", "lease-" + std::to_string(n)},
                {"resource_kind", kind},
                {"resource_ref", kind == "path" ? "project-path:p/" + resource : resource},
                {"path", kind == "path" ? Json(resource) : Json(nullptr)},
                {"owner_agent_id", agent},
                {"expires_at", expiry_in(minutes)},
                {"minutes", minutes}};
  leases.push_back(lease);
  keep(leases);
  Json state = standin::load_state();
  state["lease_seq"] = n;
  standin::save_state(state);
  return Json{{"kind", "bus.claim"}, {"granted", true}, {"lease", lease}, {"held_by", nullptr}};
}

Json release_answer(const Json& s, const std::string& agent, const std::string& ref) {
  Json leases = table(s), rest = Json::array();
  bool released = false;
  for (const auto& l : leases) {
    if (text(l, "lease_ref") == ref && text(l, "owner_agent_id") == agent) released = true;
    else rest.push_back(l);
  }
  if (released) keep(rest);
  return Json{{"kind", "bus.release"}, {"released", released}};
}

// The scripted answer for one action, or none: `lease_faults` maps
// "leases", "claim" and "release" to a document answered as it stands.
std::optional<Json> scripted(const Json& s, const std::string& action) {
  auto f = s.find("lease_faults");
  if (f == s.end() || !f->is_object() || !f->contains(action)) return std::nullopt;
  return (*f)[action];
}

std::optional<int> lease_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "bus") return std::nullopt;
  const std::string& action = args[1];
  if (action != "leases" && action != "claim" && action != "release") return std::nullopt;
  standin::log_line(Json{{"bus_lease_cli", args}});
  if (standin::sc<std::string>(s, "lease_cli", "") == "unknown") {
    standin::print_json(
        Json{{"kind", "error"}, {"error", {{"code", "usage"}, {"message", "unknown bus action '" + action + "'"}}}});
    return 2;
  }
  if (auto doc = scripted(s, "cli_" + action)) {
    if (doc->is_object() && doc->contains("out")) {
      std::printf("%s", (*doc)["out"].get<std::string>().c_str());
      return doc->value("exit", 0);
    }
    standin::print_json(*doc);
    return 0;
  }
  Json answer = action == "leases"  ? list_answer(s)
                : action == "claim" ? claim_answer(s, option(args, "--agent"), option(args, "--resource-kind"),
                                                   option(args, "--resource"), Json(option(args, "--minutes")))
                                    : release_answer(s, option(args, "--agent"), option(args, "--lease"));
  standin::print_json(answer);
  return 0;
}

// Route faults by kind in `lease_routes`: "404", "405", "error" (a 500
// without the contract, after the request was taken), "not_json" (a 200
// whose body is no JSON) or "hang" (no answer for `hang_s` seconds, 40 by
// default).
std::optional<standin::RouteAnswer> lease_routes(const std::string& kind, const std::string& method, const std::string&,
                                                 const Json& body, const Json& s) {
  if (kind != "bus.leases" && kind != "bus.claim" && kind != "bus.release") return std::nullopt;
  // A request that asks for the daemon's scripted refusal gets the generic
  // route's answer.
  if (body.is_object() && body.contains("standin_error")) return std::nullopt;
  std::string fault;
  if (auto f = s.find("lease_routes"); f != s.end() && f->is_object() && f->contains(kind) && (*f)[kind].is_string())
    fault = (*f)[kind].get<std::string>();
  if (fault == "404") return standin::RouteAnswer{404, "no such route"};
  if (fault == "405") return standin::RouteAnswer{405, "method not allowed"};
  if (fault == "error") return standin::RouteAnswer{500, "internal error"};
  if (fault == "not_json") return standin::RouteAnswer{200, "lease taken, maybe"};
  if (fault == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(standin::sc<int>(s, "hang_s", 40)));
    return standin::RouteAnswer{504, "late"};
  }
  const std::string action = kind.substr(4);
  if (auto doc = scripted(s, action)) {
    if (doc->is_object() && !doc->contains("contract")) (*doc)["contract"] = "local-read/1";
    return standin::RouteAnswer{200, doc->dump()};
  }
  const Json b = body.is_object() ? body : Json::object();
  Json answer;
  if (kind == "bus.leases") answer = list_answer(s);
  else if (kind == "bus.claim")
    answer = claim_answer(s, text(b, "agent"), text(b, "resource_kind"), text(b, "resource"),
                          b.value("minutes", Json()));
  else answer = release_answer(s, text(b, "agent"), text(b, "lease"));
  answer["contract"] = "local-read/1";
  (void)method;
  return standin::RouteAnswer{200, answer.dump()};
}

static standin::StandinVerbs verbs(&lease_verbs);
static standin::StandinRoutes routes(&lease_routes);

}  // namespace standin_leases
