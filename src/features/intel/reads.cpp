/*
 * Serves reads from the companion tool. A tool call is checked against a table of allowed tools,
 * actions and argument keys, rebuilt from the permitted members, and sent through the command line
 * or the service as the service document requires. The same document is summed up into capability
 * flags, while policy and provider lists go through a shared routed query. The enforced policy is
 * read from the service and accepted only after a contract check.
 */
#include "features/intel/reads.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/routes.hpp"
#include "features/context/routed.hpp"
#include "features/intel/calls.hpp"
#include "features/intel/knowledge_actions.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::intel {

namespace {

struct ReadTool {
  std::string_view name;
  std::vector<std::string_view> actions;  // empty: the call carries no action
  std::vector<std::string_view> keys;
  std::string_view added;  // the member set to the project folder, or empty
};

// This table is what limits calls to reading: a tool or action that is not listed is refused by
// read_call_arguments. A new argument must be added to keys as well, or it is dropped without
// notice.
const std::vector<ReadTool>& read_tools() {
  static const std::vector<ReadTool> tools{
      {"ctx_compose", {}, {"task"}, "path"},
      {"ctx_search", {"semantic", "symbol"}, {"action", "query", "name", "path", "top_k", "max_results", "mode"}, ""},
      {"ctx_callgraph", {"callers", "callees"}, {"action", "symbol", "file", "depth"}, ""},
      {"ctx_graph", {"impact", "status"}, {"action", "path", "depth"}, "project_root"},
      {"ctx_index", {"status", "build"}, {"action"}, "project_root"},
      {"ctx_knowledge", {"timeline", "relations"}, {"action", "category", "key", "query"}, ""},
      {"ctx_provider",
       {"list", "status", "configure", "query"},
       {"action", "provider", "resource", "state", "query", "limit", "mode", "labels"},
       ""},
  };
  return tools;
}

// Null for a non-object or an absent key. The pointer leads into o and is valid only while o lives
// unchanged.
const Json* read_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The texts of "server"."tools"."names" when that is an array.
std::optional<std::vector<std::string>> offered_tools(const std::optional<Json>& caps) {
  if (!caps) return std::nullopt;
  const Json* server = read_member(*caps, "server");
  const Json* tools = server ? read_member(*server, "tools") : nullptr;
  const Json* names = tools ? read_member(*tools, "names") : nullptr;
  // No list and an empty list differ: nullopt means the tools are unknown and nothing is refused
  // on that ground, while an empty list refuses each tool.
  if (!names || !names->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : *names)
    if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

bool offered(const std::optional<Json>& caps, std::string_view kind, std::string_view command, std::string_view verb,
             bool by_route) {
  if (!caps) return false;
  // The route is tried first and the command line second. With by_route false the kind is not
  // looked at, so the caller may pass an empty one.
  if (by_route && context::route_kind_offered(*caps, kind)) return true;
  return capability_offers_cli(*caps, command, verb);
}

context::RouteRead routed_list(const std::string& folder, std::string_view kind, std::string_view command,
                               std::string_view words, const std::string& not_offered) {
  // A missing folder becomes a RouteMiss with its own sentence, so callers handle it like any
  // other failed read.
  if (!is_folder(folder)) return context::RouteMiss{{}, "The project folder is missing.", std::nullopt};
  return context::route_answer(context::run_routed_ondrel_query(kind, command, "list", words, folder), not_offered);
}

}  // namespace

std::expected<Json, std::string> read_call_arguments(const std::string& tool, const Json& args,
                                                     const std::string& folder) {
  const Json* action_value = read_member(args, "action");
  // An action that is not a string counts as absent, which refuses the tools that require one.
  const bool has_action = action_value && action_value->is_string();
  const std::string action = has_action ? action_value->get<std::string>() : "";
  auto spec = std::find_if(read_tools().begin(), read_tools().end(), [&](const ReadTool& t) { return t.name == tool; });
  // A tool with listed actions needs one of them, and a tool without any must be called with none:
  // ctx_graph without an action is refused, and so is ctx_compose with "status".
  bool pair_ok = spec != read_tools().end() &&
                 (spec->actions.empty() ? !has_action
                                        : has_action && std::find(spec->actions.begin(), spec->actions.end(), action) !=
                                                            spec->actions.end());
  if (!pair_ok) return std::unexpected(tool + " " + action + " is not a reading call.");
  if (tool == "ctx_provider" && action == "configure")
    if (const Json* r = read_member(args, "resource"); r && !(*r == Json("template") || *r == Json("paths")))
      return std::unexpected("The setup is only shown here.");
  if (tool == "ctx_provider" && action == "query")
    if (const Json* m = read_member(args, "mode"); !m || *m != Json("snapshot"))
      return std::unexpected("Provider queries are read as snapshots.");
  Json sent = Json::object();
  if (args.is_object())
    for (const auto& [key, value] : args.items()) {
      // Unlisted keys are skipped and not reported. Of the listed ones, only booleans, numbers and
      // strings are copied, so arrays, objects and nulls are left out.
      if (std::find(spec->keys.begin(), spec->keys.end(), key) == spec->keys.end()) continue;
      if (value.is_boolean() || value.is_number()) sent[key] = value;
      else if (value.is_string()) sent[key] = clip_clean_text(value.get<std::string>(), 2000);
    }
  // The folder's member is not among the keys of its tool, so its value comes from the checked
  // folder and not from args.
  if (!spec->added.empty()) sent[std::string(spec->added)] = folder;
  return sent;
}

std::expected<IntelRead, std::string> intel_read_body(const std::string& folder, const std::string& tool,
                                                      const Json& args) {
  if (!is_folder(folder)) return std::unexpected("The project folder is missing.");
  auto caps = service_document();
  // Refuses only when a list exists and lacks the tool; without a list the call goes ahead and the
  // tool's own answer decides.
  if (auto names = offered_tools(caps); names && std::find(names->begin(), names->end(), tool) == names->end())
    return std::unexpected("Ondrel on this host does not offer that.");
  auto sent = TRY(read_call_arguments(tool, args, folder));

  std::string text;
  // Both ways leave the tool's plain text in the same variable, so the parsing below does not
  // depend on how it came.
  if (tool_calls_need_cli(caps)) {
    auto o = call_tool_via_cli(tool, sent, folder);
    if (!o.ok) return std::unexpected(o.text);
    text = std::move(o.text);
  } else {
    // The service gives the tool's result, a failure text, or nothing.
    auto o = call_service_tool(tool, sent, folder);
    if (o.kind == ServiceToolOutcome::Kind::Refused) return std::unexpected(cli_failure_text(o.sentence));
    if (o.kind != ServiceToolOutcome::Kind::Answered) return std::unexpected("Ondrel's service did not answer.");
    auto read = read_tool_call_answer(o.result);
    if (!read.ok) return std::unexpected(read.text);
    text = std::move(read.text);
  }
  // Parsed before text is moved into the result. Only an object is kept as parsed data; prose or a
  // JSON array gives null there and is still returned as text.
  Json parsed = json::parse(text::trim(text)).value_or(Json());
  return IntelRead{{}, std::move(text), parsed.is_object() ? std::move(parsed) : Json()};
}

IntelCaps intel_caps_from(const std::optional<Json>& caps, bool program_found) {
  // A program found on the host counts as a service even without a document. Then service is true,
  // local_read is false, and the knowledge verbs other than relate are reported as "tool".
  const bool service = caps.has_value() || program_found;
  IntelCaps out;
  out.service = service;
  out.local_read = caps.has_value();
  if (caps && caps->value("version", Json()).is_string()) out.version = (*caps)["version"].get<std::string>();
  out.tools = offered_tools(caps);
  out.knowledge = service ? knowledge_action_routes(caps) : Json::object();
  out.policies = offered(caps, "policies.list", "policy", "list", true);
  out.policy_layers = offered(caps, "policies.layers", "policy", "layers", true);
  out.providers = offered(caps, "providers.list", "provider", "list", true);
  // Asks for the command line only, matching provider_check, which has no route to use.
  out.provider_check = offered(caps, "", "provider", "check", false);
  return out;
}

IntelCaps intel_caps_body() {
  auto caps = service_document();
  // The program is searched for only when there is no document, since a document already settles
  // that the service is there.
  return intel_caps_from(caps, caps ? true : locate_ondrel_program().has_value());
}

context::RouteRead intel_policies_body(const std::string& folder) {
  return routed_list(folder, "policies.list", "policy", "policy list",
                     "Ondrel on this host does not list its policies to the app yet.");
}

context::RouteRead intel_providers_body(const std::string& folder) {
  return routed_list(folder, "providers.list", "provider", "provider list",
                     "Ondrel on this host does not list its providers yet.");
}

std::variant<EnforcedPolicy, NoEnforcedPolicy> intel_enforced_policy_body() {
  auto got = service_get("policy.sessions", std::nullopt, {}, kPostReadLimit);
  // Stays empty when the service did not answer or the body is not JSON; the contract check then
  // decides on nullopt.
  std::optional<Json> value;
  // Any contract body counts, whatever its status: an error answer is told
  // by the contract check below.
  if (got.kind == GetOutcome::Kind::Answered)
    if (auto v = json::parse(text::trim(got.answer.text))) value = std::move(*v);
  auto checked = context::check_local_read_contract(value);
  // Passing the contract is not enough: the document must also name its kind as "policy.sessions",
  // so another valid answer is not taken for a policy.
  if (checked.kind != context::RoutedAnswer::Kind::answered ||
      checked.doc.value("kind", Json()) != Json("policy.sessions"))
    return NoEnforcedPolicy{};
  // An absent "installed" is passed on as null and still counts as an enforced policy answer.
  return EnforcedPolicy{{}, checked.doc.value("installed", Json())};
}

}  // namespace ondrel::intel
