// The companion's agent list, self-description and model spend:
//   agents --json          the scenario's "agents_cli": {out (printed as it
//                          is) or json, exit}; without one, an "agents.list"
//                          with Claude Code (installed when `claude` is on
//                          PATH); "no_agents_cli" makes it unknown.
//   capabilities --json    only with the scenario's "capabilities_cli":
//                          {out, or json merged over the kind and the
//                          command list; "prefix" printed as a line first};
//                          otherwise the main program's document.
//   spend --json           the scenario's "spend_cli": {out or json, exit};
//                          without one, nothing measured.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "standin.hpp"

namespace standin_agents {

using standin::Json;

int answer(const Json& spec, const Json& fallback) {
  if (auto out = spec.find("out"); out != spec.end() && out->is_string())
    std::fputs(out->get<std::string>().c_str(), stdout);
  else standin::print_json(spec.contains("json") ? spec["json"] : fallback);
  return standin::sc<int>(spec, "exit", 0);
}

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Json default_agents() {
  Json claude = {{"id", "claude"}, {"name", "Claude Code"}};
  const std::string bin = on_path("claude");
  claude["installed"] = !bin.empty();
  if (!bin.empty()) claude["binary"] = bin;
  claude["sign_in"] = {{"state", "unknown"}, {"api_key_env", Json::array()}};
  claude["ondrel"] = {{"mcp", "configured"}, {"hooks", "installed"}, {"proxy", "wired"}};
  return {{"kind", "agents.list"}, {"agents", Json::array({claude})}};
}

std::optional<int> agent_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[1] != "--json") return std::nullopt;
  if (args[0] == "agents") {
    if (standin::sc<bool>(s, "no_agents_cli", false)) return standin::unknown("agents");
    return answer(s.value("agents_cli", Json::object()), default_agents());
  }
  if (args[0] == "capabilities") {
    auto spec = s.find("capabilities_cli");
    if (spec == s.end() || !spec->is_object()) return std::nullopt;
    if (auto prefix = spec->find("prefix"); prefix != spec->end() && prefix->is_string())
      std::printf("%s\n", prefix->get<std::string>().c_str());
    Json doc = {{"kind", "capabilities"},
                {"commands", s.contains("cli_commands") ? s["cli_commands"]
                                                        : Json::parse(R"({"gain":[{"verb":"daily","via":["cli"]}]})")}};
    if (auto j = spec->find("json"); j != spec->end() && j->is_object()) doc.update(*j);
    return answer(*spec, doc);
  }
  if (args[0] == "spend" && args.size() == 2) {
    return answer(s.value("spend_cli", Json::object()),
                  Json{{"available", false}, {"total_usd", 0}, {"per_model", Json::array()}});
  }
  return std::nullopt;
}

standin::StandinVerbs reg(&agent_verbs);

}  // namespace standin_agents
