// Presence of the team's workers and this person's own workers:
//   cloud presence --json   the scenario's "presence_cli" ({out (printed as
//                           it is) or json, exit}), else a "cloud.presence"
//                           document of "presence_workers"; "no_presence"
//                           makes it an unknown command, as an older tool.
//   cloud worker list       one line per id of "own_workers" ("<id>  running"),
//                           or "worker_list_out" printed as it is.
// The daemon answers the route kind "cloud.presence" (offered when the
// scenario's "routes" list it) with the same document. Live
// "presence_changed" events come from the scenario's "stream", and with
// "presence_changed_every_s" the stream sends one at that interval.
#include <cstdio>

#include "standin.hpp"

namespace standin_presence {

using standin::Json;

Json presence_doc(const Json& s) {
  Json workers = s.contains("presence_workers") && s["presence_workers"].is_array() ? s["presence_workers"]
                                                                                    : Json::array();
  return Json{{"contract", "local-read/1"}, {"kind", "cloud.presence"}, {"workers", workers}};
}

std::optional<int> presence_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 3 || args[0] != "cloud") return std::nullopt;
  if (args[1] == "presence" && args[2] == "--json") {
    if (standin::sc<bool>(s, "no_presence", false)) return standin::unknown("cloud presence");
    auto spec = s.value("presence_cli", Json::object());
    if (auto out = spec.find("out"); out != spec.end() && out->is_string())
      std::fputs(out->get<std::string>().c_str(), stdout);
    else standin::print_json(spec.contains("json") ? spec["json"] : presence_doc(s));
    return standin::sc<int>(spec, "exit", 0);
  }
  if (args[1] == "worker" && args[2] == "list") {
    if (auto out = s.find("worker_list_out"); out != s.end() && out->is_string()) {
      std::fputs(out->get<std::string>().c_str(), stdout);
      return 0;
    }
    if (auto ids = s.find("own_workers"); ids != s.end() && ids->is_array())
      for (const auto& id : *ids)
        if (id.is_string()) std::printf("%s  running\n", id.get<std::string>().c_str());
    return 0;
  }
  return std::nullopt;
}

std::optional<standin::RouteAnswer> presence_route(const std::string& kind, const std::string&, const std::string&,
                                                   const Json&, const Json& s) {
  if (kind != "cloud.presence") return std::nullopt;
  return standin::RouteAnswer{200, presence_doc(s).dump()};
}

standin::StandinVerbs reg(&presence_verbs);
standin::StandinRoutes routes(&presence_route);

}  // namespace standin_presence
