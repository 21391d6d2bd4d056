// Project intelligence of the stand-in: the `ctx_knowledge` tool on the
// knowledge store and the reading tools (`ctx_compose`, `ctx_search`,
// `ctx_callgraph`, `ctx_graph`, `ctx_index`, `ctx_provider`), on the command
// line (`call <tool> --project-root R --json ARGS`) and on the daemon's tool
// route; `knowledge related ID --json --depth N` over the store's edges;
// `provider check ID --json --stdin`, `provider credentials set|remove`,
// `provider list` and `policy list`.
//
// Scenario: "intel_tool_outcomes" {"<tool>:<action>" or "<tool>": {out, err,
// exit}} for the command line and {text, is_error, status, raw} for the
// route; "related_out" (printed as it is, then "related_pad" bytes of "x"),
// "related_err", "related_exit";
// "provider_connect" {id: check answer} and "provider_connect_out" (printed
// as it is); "credentials_fail" {"set"|"remove": message}; "provider_list"
// and "policy_list" (documents; a listed provider with "needs" [names] reads
// "configured" once those settings are stored); "provider_checks" {id: the
// answer of `provider check ID --json`}. Credentials are kept in
// <data>/standin-credentials.json; the log names settings, never values.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "knowledge_store.hpp"
#include "standin.hpp"

namespace standin_intel {

using standin::Json;

// Both the command line and the route ask this first. A tool name that is not listed here gets an
// empty optional from both, even if the scenario scripts an outcome for it.
bool is_intel_tool(const std::string& t) {
  return t == "ctx_knowledge" || t == "ctx_compose" || t == "ctx_search" || t == "ctx_callgraph" || t == "ctx_graph" ||
         t == "ctx_index" || t == "ctx_provider";
}

// Reads an absent key, a value that is not a string and a non-object alike as "". The order of the
// tests matters: the const operator[] must not be used on a key that is not there.
std::string str(const Json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : "";
}

// The outcome for tool and action wins over the one for the tool alone. For ctx_knowledge with
// action "remove" the keys tried are "ctx_knowledge:remove", then "ctx_knowledge". An entry that
// is not an object is passed over.
std::optional<Json> scripted(const Json& s, const std::string& tool, const Json& args) {
  auto all = s.find("intel_tool_outcomes");
  if (all == s.end() || !all->is_object()) return std::nullopt;
  for (const std::string& k : {tool + ":" + str(args, "action"), tool})
    if (auto it = all->find(k); it != all->end() && it->is_object()) return *it;
  return std::nullopt;
}

// The tool's own answer text: knowledge changes on the store, reads echo
// their arguments as a JSON object.
std::string tool_text(const Json& s, const std::string& tool, const Json& args, const std::string& root) {
  if (tool == "ctx_knowledge") {
    const std::string action = str(args, "action");
    const std::string label = "[" + str(args, "category") + "] " + str(args, "key");
    if (action == "remember") {
      // No "id" is set, so the store identifies this fact by "category/key". Remembering the same
      // pair again replaces the earlier fact.
      Json fact = {{"category", str(args, "category")}, {"key", str(args, "key")}, {"value", str(args, "value")}};
      if (args.contains("confidence")) fact["confidence"] = args["confidence"];
      // knowledge_remember returns whether the fact was there before the write, which picks the
      // first word of the answer.
      return (standin::knowledge_remember(s, root, fact) ? "Updated " : "Remembered ") + label + "\n";
    }
    if (action == "remove") {
      const std::string id = str(args, "category") + "/" + str(args, "key");
      return (standin::knowledge_remove(s, root, id) ? "Removed " : "No fact found: ") + label + "\n";
    }
  }
  // Reached by the reading tools and also by ctx_knowledge with an action other than the two
  // above; the store is not touched then.
  return Json{{"tool", tool}, {"arguments", args}}.dump() + "\n";
}

std::string credentials_path() { return standin::data_folder() + "/standin-credentials.json"; }

// A file that cannot be opened gives an empty object. Parsing runs with exceptions off, so broken
// text becomes a discarded value, which is not an object and also ends as an empty one.
Json load_credentials() {
  std::ifstream in(credentials_path());
  Json j = in ? Json::parse(in, nullptr, false) : Json::object();
  return j.is_object() ? j : Json::object();
}

void save_credentials(const Json& c) {
  // The text goes to a temporary file that then replaces the old one, so a reader finds either the
  // old or the new content and not a half-written file. The inner block closes the stream first;
  // without it, buffered bytes could be missing at the rename.
  const std::string tmp = credentials_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << c.dump();
  }
  std::rename(tmp.c_str(), credentials_path().c_str());
}

// Blocks until end of input, so the caller has to close its end of the pipe.
std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

// The NAME=value lines of a settings text.
std::vector<std::pair<std::string, std::string>> setting_lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    // A last line without a line feed still counts: the position jumps to the end of the text and
    // the loop stops after it.
    at = lf == std::string::npos ? text.size() : lf + 1;
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Lines without
    // "=" are dropped. Repeated names stay in the list in their order.
    if (auto eq = line.find('='); eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// Entries within `depth` steps of `id` over the store's edges, both ways.
Json related_doc(const Json& s, const std::string& root, const std::string& id, int depth) {
  Json p = standin::knowledge_project(s, root);
  std::map<std::string, Json> facts;
  // Keys facts the way the store does, by their own id or else by "category/key", so that the
  // names in edges and on the command line find them. If two facts share a name, the later one
  // stands.
  for (const auto& f : p.value("facts", Json::array()))
    facts[str(f, "id").empty() ? str(f, "category") + "/" + str(f, "key") : str(f, "id")] = f;
  if (!facts.contains(id))
    return {{"contract", "knowledge.related/1"},
            {"kind", "error"},
            {"error", {{"code", "not_found"}, {"message", "No entry " + id}}}};
  // Breadth-first walk from the start. The hop map holds the distance and also marks what was
  // visited, so loops in the edges end. Take edges A-B and B-C with depth 1: A gets 0 and B gets
  // 1. At B the edge B-C is still listed, but C is not added, since 1 < 1 is false.
  std::map<std::string, int> hop{{id, 0}};
  std::deque<std::string> queue{id};
  Json edges = Json::array();
  std::set<std::string> seen_edges;
  while (!queue.empty()) {
    std::string at = queue.front();
    queue.pop_front();
    for (const auto& e : p.value("edges", Json::array())) {
      std::string from = str(e, "from"), to = str(e, "to");
      if (from != at && to != at) continue;
      // The far end of the edge, whichever way it points. An edge from an entry to itself gives
      // the entry again, which already has a hop.
      std::string other = from == at ? to : from;
      // An edge is met once from either end, so the set keeps it from being listed twice. Two
      // edges between the same entries with different relations both stay.
      if (seen_edges.insert(from + "\n" + to + "\n" + str(e, "relation")).second)
        edges.push_back({{"from", from}, {"to", to}, {"relation", str(e, "relation")}});
      if (!hop.contains(other) && hop[at] < depth) {
        hop[other] = hop[at] + 1;
        queue.push_back(other);
      }
    }
  }
  Json nodes = Json::array();
  // The map is ordered by id, so the nodes come out by name and not by distance.
  for (const auto& [nid, h] : hop) {
    Json n = {{"id", nid}, {"hop", h}};
    // An id that is known from an edge but has no fact keeps just "id" and "hop".
    if (auto f = facts.find(nid); f != facts.end()) n["kind"] = "fact", n["value"] = str(f->second, "value");
    nodes.push_back(n);
  }
  return {{"contract", "knowledge.related/1"}, {"root", id}, {"depth", depth}, {"nodes", nodes}, {"edges", edges}};
}

std::optional<int> intel_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  const std::string sub = args.size() > 1 ? args[1] : "";
  auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };

  if (cmd == "call" && is_intel_tool(sub)) {
    // Text that does not parse is replaced by an empty object, so the call goes on without
    // arguments.
    Json arguments = Json::parse(standin::arg_after(args, "--json"), nullptr, false);
    if (arguments.is_discarded()) arguments = Json::object();
    const std::string root = standin::arg_after(args, "--project-root");
    // Logged ahead of the outcome, so a call the scenario makes fail is in the log too.
    standin::log_line({{"tool_call", sub}, {"arguments", arguments}, {"project_root", root}});
    // A scripted outcome returns before tool_text, so a scripted "remember" leaves the store as it
    // was.
    if (auto o = scripted(s, sub, arguments)) {
      std::printf("%s", standin::sc<std::string>(*o, "out", "").c_str());
      std::fprintf(stderr, "%s", standin::sc<std::string>(*o, "err", "").c_str());
      return standin::sc<int>(*o, "exit", 0);
    }
    std::printf("%s", tool_text(s, sub, arguments, root).c_str());
    return 0;
  }
  if (cmd == "knowledge" && sub == "related" && args.size() > 2) {
    // Either key turns on the scripted form, which does not read the store. With "related_err"
    // alone, stdout holds just the padding, if there is any.
    if (s.contains("related_out") || s.contains("related_err")) {
      std::printf("%s", standin::sc<std::string>(s, "related_out", "").c_str());
      for (auto pad = standin::sc<size_t>(s, "related_pad", 0); pad > 0; --pad) std::putchar('x');
      std::fprintf(stderr, "%s", standin::sc<std::string>(s, "related_err", "").c_str());
      return standin::sc<int>(s, "related_exit", 0);
    }
    std::string root = standin::arg_after(args, "--project-root");
    if (root.empty() && std::getenv("ONDREL_PROJECT_ROOT")) root = std::getenv("ONDREL_PROJECT_ROOT");
    std::string depth = standin::arg_after(args, "--depth");
    // Depth is 2 when none is given. Text that is not a number becomes 0 through atoi, which
    // leaves the start entry as the single node.
    standin::print_json(related_doc(s, root, args[2], depth.empty() ? 2 : std::atoi(depth.c_str())));
    return 0;
  }
  // Stands ahead of the plain `provider check` further down, whose condition would also match a
  // call with --stdin.
  if (cmd == "provider" && sub == "check" && has("--stdin")) {
    const std::string id = args.size() > 2 ? args[2] : "";
    auto lines = setting_lines(read_stdin());
    Json names = Json::array();
    // Names alone go to the log; the values on stdin are credentials.
    for (const auto& [n, v] : lines) names.push_back(n);
    standin::log_line({{"provider_check", id}, {"settings", names}});
    // This scripted text stands for a broken or failed check, hence the default exit code of 1
    // where other scripted forms use 0.
    if (s.contains("provider_connect_out")) {
      std::printf("%s", standin::sc<std::string>(s, "provider_connect_out", "").c_str());
      return standin::sc<int>(s, "provider_connect_exit", 1);
    }
    // A plain line comes before the JSON, so stdout as a whole is not one JSON document.
    std::printf("checking %s\n", id.c_str());
    // Without a scripted answer for the id, one NAME=value line on stdin is enough to read as
    // connected.
    Json answer = {{"provider", id}, {"connected", !lines.empty()}};
    if (auto pc = s.find("provider_connect"); pc != s.end() && pc->is_object() && pc->contains(id)) answer = (*pc)[id];
    standin::print_json(answer);
    return 0;
  }
  if (cmd == "provider" && sub == "credentials" && args.size() > 2) {
    const std::string verb = args[2];
    std::string said;
    // The message scripted for this verb; an empty one means the verb succeeds.
    if (auto f = s.find("credentials_fail"); f != s.end() && f->is_object())
      said = standin::sc<std::string>(*f, verb.c_str(), "");
    // The whole file is loaded and written back, so settings the command does not name survive.
    Json creds = load_credentials();
    if (verb == "set") {
      std::string input = read_stdin();
      auto lines = setting_lines(input);
      Json names = Json::array();
      for (const auto& [n, v] : lines) names.push_back(n);
      standin::log_line({{"credentials", "set"}, {"settings", names}});
      // Input is read and logged before the scripted failure, and the return comes before
      // save_credentials, so the stored settings stay unchanged.
      if (!said.empty()) {
        // A tool that repeats its input in its complaint.
        std::fprintf(stderr, "error: %s: %s\n", said.c_str(), input.c_str());
        return 1;
      }
      // A name given twice ends with its later value, and a stored one is overwritten.
      for (const auto& [n, v] : lines) creds[n] = v;
    } else if (verb == "remove") {
      // The branch requires more than two arguments, so begin() + 3 is at most the end; with no
      // names given the list is empty.
      Json names(std::vector<std::string>(args.begin() + 3, args.end()));
      standin::log_line({{"credentials", "remove"}, {"settings", names}});
      if (!said.empty()) {
        std::fprintf(stderr, "error: %s\n", said.c_str());
        return 1;
      }
      // Erasing a name that is not stored does nothing, so removing it again also exits with 0.
      for (const auto& n : names) creds.erase(n.get<std::string>());
    } else {
      return standin::unknown("provider credentials " + verb);
    }
    save_credentials(creds);
    return 0;
  }
  if (cmd == "provider" && sub == "check" && args.size() > 2) {
    // Per-provider answers; other ids fall through to the one shared answer.
    auto checks = s.find("provider_checks");
    // Without an entry for the id, control runs past the list branch to the empty optional at the
    // end.
    if (checks != s.end() && checks->is_object() && checks->contains(args[2])) {
      standin::log_line({{"provider_check", args[2]}});
      std::printf("checking %s\n", args[2].c_str());
      standin::print_json((*checks)[args[2]]);
      return 0;
    }
  }
  if ((cmd == "provider" || cmd == "policy") && sub == "list") {
    const char* key = cmd == "provider" ? "provider_list" : "policy_list";
    // A copy of the scripted document, so the changes to the providers below do not reach the
    // scenario.
    Json doc = s.contains(key) ? s[key]
                               : Json{{"contract", "local-read/1"},
                                      {"kind", cmd == "provider" ? "providers.list" : "policies.list"},
                                      {"project_root", standin::arg_after(args, "--project-root")}};
    // A provider that `needs` settings reads as configured once all of them
    // are stored.
    if (cmd == "provider" && doc.contains("providers") && doc["providers"].is_array()) {
      Json creds = load_credentials();
      for (auto& p : doc["providers"]) {
        if (!p.is_object() || !p.contains("needs") || !p["needs"].is_array()) continue;
        // Starts true, so an empty "needs" list reads as configured. With needs [A, B] and just A
        // stored, the flag turns false and the provider keeps the status from the scenario.
        bool all = true;
        for (const auto& n : p["needs"]) all = all && n.is_string() && creds.contains(n.get<std::string>());
        if (all) p["status"] = "configured";
        // Dropped whether or not the settings are stored, so "needs" steers the answer without
        // showing up in it.
        p.erase("needs");
      }
    }
    standin::print_json(doc);
    return 0;
  }
  return std::nullopt;
}

// The daemon's tool route for the same tools.
std::optional<standin::RouteAnswer> intel_routes(const std::string& kind, const std::string& /*method*/,
                                                 const std::string& /*path*/, const Json& body, const Json& s) {
  if (kind != "tools.call" || !body.is_object()) return std::nullopt;
  const std::string name = str(body, "name");
  if (!is_intel_tool(name)) return std::nullopt;
  // Arguments that are absent become an empty object, the same start the command line has for
  // unreadable ones.
  Json arguments = body.contains("arguments") ? body["arguments"] : Json::object();
  std::string text;
  bool is_error = false;
  int status = 200;
  if (auto o = scripted(s, name, arguments)) {
    // "raw" becomes the body as it stands, without the result wrapper, so a scenario can send
    // malformed answers. It has to be a string: get throws on another type.
    if (o->contains("raw"))
      return standin::RouteAnswer{standin::sc<int>(*o, "status", 200), (*o)["raw"].get<std::string>()};
    text = standin::sc<std::string>(*o, "text", "");
    is_error = standin::sc<bool>(*o, "is_error", false);
    status = standin::sc<int>(*o, "status", 200);
  } else {
    // Shares tool_text with the command line, so a fact remembered over the route is in the same
    // store. The project root comes from the body here.
    text = tool_text(s, name, arguments, str(body, "projectRoot"));
  }
  // A tool failure is told by "isError" inside the result; the HTTP status stays 200 unless the
  // scenario sets it as well.
  Json result = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
  return standin::RouteAnswer{status, Json{{"result", result}}.dump()};
}

standin::StandinVerbs verbs_reg(&intel_verbs);
standin::StandinRoutes routes_reg(&intel_routes);

}  // namespace standin_intel
