// A session's context and a project's overlays and checkpoints, as the
// companion tool keeps them on this computer:
//   session context|cost|value --json --session ID
//   overlays list --json --project-root ROOT
//   overlays remove --json --path PATH --project-root ROOT
//   checkpoints list --json --project-root ROOT
//   task trace N --json
// and the same reads on the daemon's routes of those kinds. Every call logs
// {"context": {verb, ...}}. The scenario's "context" object shapes the
// answers: "docs" ({kind or "kind:id": fields merged over the default
// document}), "unknown_sessions" (ids answered with an error document),
// "out" ({kind: text printed as it is}), "exit" ({kind: status}).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "standin.hpp"

namespace standin_context {

using standin::Json;

Json context_scenario(const Json& s) {
  auto it = s.find("context");
  return it != s.end() && it->is_object() ? *it : Json::object();
}

Json default_doc(const std::string& kind, const std::string& id, const std::string& root) {
  if (kind == "session.context")
    return {{"session_id", id},        {"source", "standin"}, {"used_tokens", 50000},
            {"window_tokens", 200000}, {"pressure", 0.25},    {"model", "claude-sonnet-4-5"}};
  if (kind == "session.cost")
    return {{"session_id", id},
            {"available", true},
            {"total_usd", 0.42},
            {"requests", 3},
            {"source", "proxy"},
            {"per_model", Json::array()},
            {"turns", Json::array({{{"cost_usd", 0.12}}})}};
  if (kind == "session.value")
    return {{"session_id", id},
            {"tokens_saved", 1200},
            {"tokens_baseline", 5000},
            {"live", {{"started_at", "2026-01-02T10:00:00Z"}}},
            {"security", {{"secrets", 1}}},
            {"ledger", {{"intact", true}}},
            {"ledger_evidence", {{"entries", 4}, {"last_hash", "ab12"}}},
            {"audit", {{"intact", true}}},
            {"audit_evidence", {{"entries", 2}, {"last_hash", "cd34"}}}};
  if (kind == "overlays.list")
    return {{"project_root", root},
            {"overlays", Json::array({{{"path", root + "/src/main.rs"},
                                       {"state", "pinned"},
                                       {"priority", 0.9},
                                       {"scope", "project"},
                                       {"set_by", "ada"},
                                       {"target", root + "/src/main.rs"}}})}};
  if (kind == "checkpoints.list")
    return {{"project_root", root},
            {"files_known", true},
            {"checkpoints", Json::array({{{"ref", "0123456789abcdef0123456789abcdef01234567"},
                                          {"created", "2026-01-02T10:00:00Z"},
                                          {"message", "Snapshot from Ondrel"},
                                          {"files_changed", Json::array({"src/main.rs"})}}})}};
  if (kind == "task.trace")
    return {{"sessions", Json::array({"s-1"})},
            {"brief_digest", "sha256:" + std::string(64, 'a')},
            {"receipt_digest", "sha256:" + std::string(64, 'b')}};
  return Json::object();
}

// The document of one read: the scenario's fields over the default, or an
// error document for an unknown session.
Json document(const Json& c, const std::string& kind, const std::string& id, const std::string& root, const char* via) {
  if (standin::listed(c, "unknown_sessions", id))
    return {{"contract", "local-read/1"},
            {"kind", "error"},
            {"error", {{"code", "not_found"}, {"message", "Ondrel knows no session " + id + "."}}}};
  Json doc = {{"contract", "local-read/1"}, {"kind", kind}};
  doc.update(default_doc(kind, id, root));
  if (auto docs = c.find("docs"); docs != c.end() && docs->is_object()) {
    for (const std::string& key : {kind, kind + ":" + id})
      if (auto d = docs->find(key); d != docs->end() && d->is_object()) doc.update(*d);
  }
  doc["via"] = via;
  return doc;
}

int answer_cli(const Json& c, const std::string& kind, const Json& doc) {
  if (auto out = c.find("out"); out != c.end() && out->is_object() && out->contains(kind))
    std::printf("%s", (*out)[kind].get<std::string>().c_str());
  else standin::print_json(doc);
  if (auto ex = c.find("exit"); ex != c.end() && ex->is_object() && ex->contains(kind)) return (*ex)[kind].get<int>();
  return 0;
}

std::optional<int> context_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2) return std::nullopt;
  const Json c = context_scenario(s);
  const std::string& a = args[0];
  const std::string& b = args[1];
  if (a == "session" && (b == "context" || b == "cost" || b == "value")) {
    std::string id = standin::arg_after(args, "--session");
    std::string kind = "session." + b;
    standin::log_line({{"context", {{"verb", kind}, {"session", id}}}});
    return answer_cli(c, kind, document(c, kind, id, "", "cli"));
  }
  if ((a == "overlays" || a == "checkpoints") && b == "list") {
    std::string root = standin::arg_after(args, "--project-root");
    std::string kind = a + ".list";
    standin::log_line({{"context", {{"verb", kind}, {"project_root", root}}}});
    return answer_cli(c, kind, document(c, kind, "", root, "cli"));
  }
  if (a == "overlays" && b == "remove") {
    std::string path = standin::arg_after(args, "--path");
    std::string root = standin::arg_after(args, "--project-root");
    standin::log_line({{"context", {{"verb", "overlays.removed"}, {"path", path}, {"project_root", root}}}});
    Json doc = {{"contract", "local-read/1"}, {"kind", "overlays.removed"}, {"path", path}, {"removed", true}};
    return answer_cli(c, "overlays.removed", doc);
  }
  if (a == "task" && b == "trace" && args.size() >= 3) {
    standin::log_line({{"context", {{"verb", "task.trace"}, {"number", args[2]}}}});
    return answer_cli(c, "task.trace", document(c, "task.trace", "", "", "cli"));
  }
  return std::nullopt;
}

std::optional<standin::RouteAnswer> context_routes(const std::string& kind, const std::string& method,
                                                   const std::string&, const Json& body, const Json& s) {
  static const char* kKinds[] = {"session.context", "session.cost",     "session.value",
                                 "overlays.list",   "checkpoints.list", "overlays.removed"};
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return std::nullopt;
  const Json c = context_scenario(s);
  if (kind == "overlays.removed" && method == "POST") {
    std::string p = body.is_object() ? body.value("path", "") : "";
    standin::log_line({{"context", {{"verb", kind}, {"path", p}, {"via", "service"}}}});
    Json doc = {{"contract", "local-read/1"}, {"kind", kind}, {"path", p}, {"removed", true}};
    return standin::RouteAnswer{200, doc.dump()};
  }
  // The route's query does not reach this handler: the daemon's documents
  // name no session or folder.
  standin::log_line({{"context", {{"verb", kind}, {"via", "service"}}}});
  return standin::RouteAnswer{200, document(c, kind, "", "", "service").dump()};
}

standin::StandinVerbs verbs(&context_verbs);
standin::StandinRoutes routes(&context_routes);

}  // namespace standin_context
