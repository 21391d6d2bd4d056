// The team's cloud computers behind the daemon's routes (offered when the
// scenario's "routes" list them):
//   GET  /v1/local/cloud/computers             kind "cloud.computers"
//   POST /v1/local/cloud/computers             kind "cloud.computer.ack" (create)
//   POST /v1/local/cloud/computers/{id}/start  kind "cloud.computer.ack"
//   POST /v1/local/cloud/computers/{id}/stop   kind "cloud.computer.ack"
// The list starts as the scenario's "computers" and lives in the switch
// state afterwards. With "computer_price" (US dollars per hour) a create or
// start without "yes" is refused with "confirmation_required" and the terms;
// "computers_error" ({code, message}) refuses every request;
// "computers_available" (default true) is passed on.
#include "standin.hpp"

namespace standin_computers {

using standin::Json;

// Keeps a list of computers that requests can read, extend and switch between running and stopped.
// computer_routes does the work: it logs the request, applies the scenario's refusals, takes the
// list from computers(), changes its own copy and saves that into the shared switch state. Refused
// requests and unknown ids return before the save, so they leave the stored list untouched.
std::string answer(const Json& j) { return j.dump(); }

Json error_answer(const std::string& code, const std::string& message, const Json& details = Json()) {
  Json e{{"code", code}, {"message", message}};
  if (!details.is_null()) e["details"] = details;
  return Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", e}};
}

// A saved list wins over the scenario's, even when it is empty; the scenario's list counts until
// the first successful change is saved.
Json computers(const Json& state, const Json& s) {
  if (state.contains("computers") && state["computers"].is_array()) return state["computers"];
  return s.contains("computers") && s["computers"].is_array() ? s["computers"] : Json::array();
}

// Expects the computer as it is after the change, since its state is reported as the new one.
// Missing fields become empty strings, and billing appears when the scenario sets a price.
Json ack(const std::string& action, const Json& c, const Json& s) {
  Json a{{"contract", "local-read/1"}, {"kind", "cloud.computer.ack"}, {"action", action},
         {"id", c.value("id", "")},    {"name", c.value("name", "")},  {"state", c.value("state", "")}};
  if (s.contains("computer_price")) a["billing"] = Json{{"basis", "billed"}, {"usd_per_hour", s["computer_price"]}};
  return a;
}

std::optional<standin::RouteAnswer> computer_routes(const std::string& kind, const std::string& method,
                                                    const std::string& path, const Json& body, const Json& s) {
  if (kind != "cloud.computers" && kind != "cloud.computer.ack") return std::nullopt;
  standin::log_line({{"computers", {{"method", method}, {"path", path}, {"body", body}}}});
  if (auto err = s.find("computers_error"); err != s.end() && err->is_object())
    return standin::RouteAnswer{403,
                                answer(error_answer(err->value("code", "forbidden"), err->value("message", "No.")))};
  Json state = standin::load_state();
  Json list = computers(state, s);
  if (kind == "cloud.computers")
    return standin::RouteAnswer{200, answer(Json{{"contract", "local-read/1"},
                                                 {"kind", "cloud.computers"},
                                                 {"available", standin::sc<bool>(s, "computers_available", true)},
                                                 {"computers", list}})};
  // The type is checked first because value() throws on anything but an object; such a body counts
  // as not confirmed.
  const bool yes = body.is_object() && body.value("yes", false);
  const std::string base = "/v1/local/cloud/computers";
  std::string action = "create", id;
  if (path != base) {
    // Relies on the path continuing with a slash after the base. For
    // "/v1/local/cloud/computers/c-2/stop" the rest is "c-2/stop", which splits into id "c-2" and
    // action "stop".
    std::string rest = path.substr(base.size() + 1);
    id = rest.substr(0, rest.find('/'));
    action = rest.substr(rest.find('/') + 1);
  }
  // Stopping needs no consent. A create or start is turned back here with its price, before the
  // list changes, so the same request can be repeated with "yes".
  if (action != "stop" && s.contains("computer_price") && !yes)
    return standin::RouteAnswer{409,
                                answer(error_answer("confirmation_required", "This computer costs money while it runs.",
                                                    Json{{"billing", "billed"},
                                                         {"usd_per_hour", s["computer_price"]},
                                                         {"balance_usd", s.value("computer_balance", 10.0)}}))};
  Json result;
  if (action == "create") {
    // The number follows the length of the list: with two computers present the new one is "c-3".
    result = Json{{"id", "c-" + std::to_string(list.size() + 1)},
                  {"name", body.value("name", "")},
                  {"state", "running"},
                  {"role", body.value("role", "general")},
                  {"scope", {{"kind", "personal"}, {"team", nullptr}}}};
    if (s.contains("computer_price")) result["price"] = Json{{"usd_per_hour", s["computer_price"]}};
    list.push_back(result);
  } else {
    bool found = false;
    // Iterates by reference so that the change lands in the list; result is a copy for the
    // acknowledgement. There is no break, so entries sharing an id all change and the last one is
    // reported.
    for (auto& c : list)
      if (c.is_object() && c.value("id", "") == id) {
        c["state"] = action == "start" ? "running" : "stopped";
        result = c;
        found = true;
      }
    if (!found) return standin::RouteAnswer{404, answer(error_answer("no_computer", "No such computer."))};
  }
  // Replaces just this key, so whatever else the loaded state holds is written back with it.
  state["computers"] = list;
  standin::save_state(state);
  return standin::RouteAnswer{200, answer(ack(action, result, s))};
}

standin::StandinRoutes reg(&computer_routes);

}  // namespace standin_computers
