// The agent bus of the stand-in's command line: presence, bus lists (the
// every-project read can be refused and each folder answered on its own),
// posts and the agent list, each answer scripted by the scenario.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "standin.hpp"

namespace standin_bus {

using standin::Json;

// Options in both spellings, "--opt value" and "--opt=value"; every value
// of a repeated option, in order. The word after an option that takes a
// value is that value, even when it looks like an option itself.
std::vector<std::string> option_values(const std::vector<std::string>& args, const std::string& name) {
  // Options whose next word has to be skipped while looking for another one. With "--message --to
  // --to a", a search for --to skips the first --to as the message's text and answers only "a". An
  // option with a value that is missing here would have its value read as an option.
  static const std::vector<std::string> with_value = {"--as",       "--to",           "--message", "--thread",
                                                      "--category", "--project-root", "--limit"};
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option standing last, with no word after it, adds nothing. "--limit=5" gives "5", and
    // "--limit=" gives an empty string, which is not the same as an option left out.
    if (args[i] == name && i + 1 < args.size()) out.push_back(args[++i]);
    else if (args[i].starts_with(name + "=")) out.push_back(args[i].substr(name.size() + 1));
    else if (std::find(with_value.begin(), with_value.end(), args[i]) != with_value.end()) ++i;
  }
  return out;
}
// The first value wins when the option is repeated. An option that was not given becomes JSON
// null, so the log shows the difference from an empty value.
Json option(const std::vector<std::string>& args, const std::string& name) {
  auto v = option_values(args, name);
  return v.empty() ? Json(nullptr) : Json(v.front());
}
bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// The scenario's answer object {out, err, exit} or a JSON document.
int answer(const Json& spec, const Json& fallback) {
  // Any one of the three keys makes the object a script: {"exit": 3} prints nothing and ends with
  // 3. "out" goes out without an added line feed, "err" with one. Any other value is printed whole
  // as the document with exit code 0, and null means the scenario said nothing, so the fallback is
  // printed.
  if (spec.is_object() && (spec.contains("out") || spec.contains("err") || spec.contains("exit"))) {
    if (spec.contains("out")) std::printf("%s", spec["out"].get<std::string>().c_str());
    if (spec.contains("err")) std::fprintf(stderr, "%s\n", spec["err"].get<std::string>().c_str());
    return spec.value("exit", 0);
  }
  standin::print_json(spec.is_null() ? fallback : spec);
  return 0;
}

int unrecognized(const std::string& sub) {
  std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", sub.c_str());
  return 2;
}

int presence_list(const std::vector<std::string>& args, const Json& s) {
  standin::log_line(Json{{"presence_list", args}});
  return answer(s.value("presence_cli", Json()),
                Json{{"kind", "presence.list"}, {"agents", s.value("presence_agents", Json::array())}});
}

// The answer is looked for in order: "bus_all" for an --all call, then the folder's own entry in
// "bus_roots", then "bus_list", then an empty list. An --all call without "bus_all" falls through
// to the later ones.
int bus_list(const std::vector<std::string>& args, const Json& s) {
  Json root = option(args, "--project-root");
  standin::log_line(
      Json{{"bus_list", {{"all", has(args, "--all")}, {"project_root", root}, {"limit", option(args, "--limit")}}}});
  if (has(args, "--all")) {
    Json all = s.value("bus_all", Json());
    // Plays a tool that does not know --all, with the message on stderr and exit code 2.
    if (all == Json("refuse")) {
      std::fprintf(stderr, "error: unexpected argument '--all' found\n");
      return 2;
    }
    if (!all.is_null()) return answer(all, Json());
  }
  // The folder is matched as the exact text of the option, with no path clean-up: "/p/" does not
  // find an entry for "/p".
  if (root.is_string())
    if (auto roots = s.find("bus_roots");
        roots != s.end() && roots->is_object() && roots->contains(root.get<std::string>()))
      return answer((*roots)[root.get<std::string>()], Json());
  // Printed as a document as it stands: an "out" or "exit" key inside it is not played here, and
  // the exit code comes from "bus_list_exit".
  if (s.contains("bus_list")) {
    standin::print_json(s["bus_list"]);
    return standin::sc<int>(s, "bus_list_exit", 0);
  }
  standin::print_json(Json{{"contract", "local-read/1"},
                           {"kind", "bus.list"},
                           {"via", "cli"},
                           {"project_root", root.is_string() ? root : Json("")},
                           {"messages", Json::array()}});
  return standin::sc<int>(s, "bus_list_exit", 0);
}

int bus_post(const std::vector<std::string>& args, const Json& s) {
  // Checked before anything is logged, so a refused post leaves no bus_post entry.
  if (s.value("bus_unrecognized", false)) return unrecognized("post");
  const char* session = std::getenv("ONDREL_SESSION_ID");
  Json entry = {{"as", option(args, "--as")},
                {"to", option_values(args, "--to")},
                {"broadcast", has(args, "--broadcast")},
                {"message", option(args, "--message")},
                {"thread", option(args, "--thread")},
                {"category", option(args, "--category")},
                {"project_root", option(args, "--project-root")},
                {"session_id", session ? Json(session) : Json(nullptr)}};
  standin::log_line(Json{{"bus_post", entry}});
  // One id for each --to, and one for a post without any, such as a broadcast: two recipients give
  // msg-1 and msg-2.
  size_t n = entry["to"].empty() ? 1 : entry["to"].size();
  Json ids = Json::array();
  for (size_t i = 0; i < n; ++i) ids.push_back("msg-" + std::to_string(i + 1));
  return answer(s.value("bus_post", Json()), Json{{"kind", "bus.post"}, {"ids", ids}, {"cloud", nullptr}});
}

int agent_list(const std::vector<std::string>& args, const Json& s) {
  if (s.value("bus_unrecognized", false)) return unrecognized("agent");
  const char* session = std::getenv("ONDREL_SESSION_ID");
  standin::log_line(Json{{"agent_list", args}, {"session_id", session ? Json(session) : Json(nullptr)}});
  return answer(s.value("agent_list", Json()), Json{{"agents", s.value("agents", Json::array())}});
}

// None means the words are not one of these four verbs; nothing has been logged or printed by
// then.
std::optional<int> bus_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2) return std::nullopt;
  if (args[0] == "presence" && args[1] == "list") return presence_list(args, s);
  if (args[0] == "bus" && args[1] == "list") return bus_list(args, s);
  if (args[0] == "bus" && args[1] == "post") return bus_post(args, s);
  if (args[0] == "agent" && args[1] == "list") return agent_list(args, s);
  return std::nullopt;
}

// Built during static initialisation with the address of bus_verbs, which nothing else in this
// file calls.
static standin::StandinVerbs reg(&bus_verbs);

}  // namespace standin_bus
