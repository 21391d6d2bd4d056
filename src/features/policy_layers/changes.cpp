/*
 * Decides whether a change to a project or personal policy rule may be sent, sends it, and reads
 * the rule history. A change first fetches the layers and is checked against that one document, so
 * most mistakes are answered without sending anything. What passes goes to the service's route if
 * that is offered, otherwise to the command line, and both replies end in the same final check. A
 * sentence means the request could not be handled; a refusal is a normal answer that names the
 * layer and, where known, the rule in the way.
 */
#include "features/policy_layers/changes.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/context/routed.hpp"
#include "features/policy_layers/layers.hpp"

namespace ondrel::policy_layers {

namespace {

std::string text_of(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

bool has_text(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key].is_string(); }

// Gives a shared null for a missing key or a value that is not an object, so calls can be nested
// without checks between them. Otherwise the reference points into `o`, which must outlive it.
const Json& member(const Json& o, const char* key) {
  static const Json null_json;
  if (!o.is_object()) return null_json;
  auto it = o.find(key);
  return it == o.end() ? null_json : *it;
}

// Null when the layer is missing or its rules are not an array; the callers treat that as no
// rules.
const Json* rules_in(const Json& layers, const std::string& level) {
  const Json& r = member(member(layers, level.c_str()), "rules");
  return r.is_array() ? &r : nullptr;
}

// A rule without a text id reads as "", so an empty `id` would match it; callers have to rule out
// an empty id themselves.
const Json* rule_by_id(const Json* rules, std::string_view id) {
  if (!rules) return nullptr;
  for (const auto& r : *rules)
    if (text_of(r, "id") == id) return &r;
  return nullptr;
}

// Security defaults are found among the project rules by their origin's level, not by their id.
bool names_security_default(const Json& layers, std::string_view name) {
  if (const Json* rules = rules_in(layers, "project"))
    for (const auto& r : *rules)
      if (text_of(member(r, "origin"), "level") == "security_default" && text_of(r, "name") == name) return true;
  return false;
}

// The match of a rule that lets files in or marks them outdated; none for other actions, which
// cannot loosen a higher layer.
std::optional<std::string> loosening_match(const Json& rule) {
  auto a = text_of(rule, "action");
  if ((a == "include" || a == "pin" || a == "mark_outdated") && has_text(rule, "match")) return text_of(rule, "match");
  return std::nullopt;
}

// Returns the first project rule that may keep out files the pattern reaches. Both sides are
// measured with pattern_reach, whereas Cloud rules are measured with fixed_folder.
const Json* project_rule_keeping_out(const Json& layers, std::string_view match) {
  const Json* rules = rules_in(layers, "project");
  if (!rules) return nullptr;
  auto reach = pattern_reach(match);
  for (const auto& r : *rules) {
    auto a = text_of(r, "action");
    if (text_of(member(r, "origin"), "level") == "security_default") continue;
    if (!(a == "redact" || a == "max_tokens" || a == "exclude") || !has_text(r, "match")) continue;
    auto theirs = pattern_reach(text_of(r, "match"));
    // An unknown reach on either side counts as an overlap, so doubt leads to a refusal.
    if (!theirs || !reach || folders_overlap(*theirs, *reach)) return &r;
  }
  return nullptr;
}

// Builds the answer for a change stopped here. add_any_folder_hint reads refused.rule from this
// shape and from Ondrel's own answers alike, so the nesting must stay. `current_revision` is
// filled only when the revision has moved on.
Json refused_change_answer(const ChangeRequest& req, const Json& rule_id, const Json& revision, const char* reason,
                           const std::string& layer, const Json& rule, const Json& origin, const std::string& message,
                           const Json& current_revision) {
  return Json{{"level", req.level},
              {"op", req.op},
              {"rule_id", rule_id},
              {"applied", false},
              {"revision", revision},
              {"evidence", nullptr},
              {"checked", "app"},
              {"refused",
               {{"reason", reason},
                {"layer", layer},
                {"rule", rule},
                {"origin", origin},
                {"message", message},
                {"current_revision", current_revision}}}};
}

}  // namespace

// The colon is not among the allowed characters, which keeps ids such as "project:no-keys"
// splitting cleanly into level and name at the first colon.
bool valid_rule_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  // ASCII only, whatever the process locale counts as a letter.
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

std::optional<std::string> check_rule_match(std::string_view m) {
  if (m.empty() || m.size() > 512 || m.find_first_of("\r\n") != std::string_view::npos)
    return "The match is a path pattern of 1 to 512 characters on one line.";
  bool dotdot = false;
  size_t start = 0;
  // Looks at whole segments, so "a/../b" is caught while "a/..b" passes. Running while start
  // equals the size also covers the empty segment after a final slash.
  while (start <= m.size()) {
    size_t end = m.find('/', start);
    if (end == std::string_view::npos) end = m.size();
    dotdot = dotdot || m.substr(start, end - start) == "..";
    start = end + 1;
  }
  // front() is valid here because an empty match has already returned.
  if (m.front() == '/' || m.starts_with("./") || dotdot)
    return "The match is relative to the project folder: no leading / or ./ and no .. segment.";
  return std::nullopt;
}

// Stands in for a rule's own origin when no single Cloud rule can be named. Members the layer
// lacks become null.
Json cloud_rule_origin(const Json& layers) {
  const Json& cloud = member(layers, "cloud");
  return Json{{"level", has_text(cloud, "vault") ? "vault" : "org"},
              {"vault", member(cloud, "vault")},
              {"version", member(cloud, "version")},
              {"key_id", member(cloud, "key_id")},
              {"issued_at", member(cloud, "issued_at")}};
}

// The order of the checks decides which answer the person sees: locked layers first, then the form
// of the request, the state of the file, the revision, and last the conflicts with higher layers.
// Nothing is sent or changed here.
std::variant<std::monostate, std::string, Json> check_policy_change(const ChangeRequest& req, const Json& layers) {
  const Json& rule = req.rule;
  if (!rule.is_object()) return std::string("The rule is not a rule object.");
  const std::string given_id = text_of(rule, "id");
  // Comes before the test of the level, which would otherwise reject "cloud" with a plain sentence
  // instead of this refusal. The id prefix or the rule's layer is enough, whatever level was asked
  // for.
  if (req.level == "cloud" || given_id.starts_with("cloud:") || text_of(rule, "layer") == "cloud") {
    Json origin = cloud_rule_origin(layers);
    // The test for an empty id matters because rule_by_id would pair it with a Cloud rule that has
    // no id.
    if (const Json* r = rule_by_id(rules_in(layers, "cloud"), given_id); r && !given_id.empty())
      origin = member(*r, "origin");
    Json id = has_text(rule, "id") ? Json(given_id) : Json();
    return refused_change_answer(req, id, nullptr, "policy.cloud_locked", "cloud", id, origin,
                                 "Cloud rules are set in Ondrel; no local layer changes them", nullptr);
  }
  if (req.level != "project" && req.level != "personal")
    return "The level is project or personal, not " + req.level + ".";
  if (req.op != "add" && req.op != "edit" && req.op != "remove")
    return "The change is add, edit or remove, not " + req.op + ".";
  // A request may carry only an id: "project:no-keys" gives the name "no-keys". A name that is
  // given wins over the id.
  std::string name = text_of(rule, "name");
  if (name.empty())
    if (auto colon = given_id.find(':'); colon != std::string::npos) name = given_id.substr(colon + 1);
  if (name.empty()) return std::string("The rule needs a name.");
  const std::string full_id = req.level + ":" + name;
  const Json& layer = member(layers, req.level.c_str());
  const Json& revision = member(layer, "revision");
  // Has to precede the prefix check below, which would send a "security:" id off to "security
  // rules" that are no level of their own.
  if (given_id.starts_with("security:") || names_security_default(layers, name))
    return refused_change_answer(req, full_id, revision, "policy.locked", "project", "security:" + name,
                                 Json{{"level", "security_default"}},
                                 name + " is a security default: it cannot be changed", nullptr);
  // Stops, for example, a "personal:x" id sent with the project level; without this the prefix
  // would be dropped and "project:x" changed.
  if (auto colon = given_id.find(':'); colon != std::string::npos && given_id.substr(0, colon) != req.level)
    return "That rule belongs to the " + given_id.substr(0, colon) + " rules, not the " + req.level +
           " rules; change it there.";
  // A removal skips these checks, so a stored rule whose fields would fail them can still be taken
  // out.
  if (req.op != "remove") {
    if (!valid_rule_name(name)) return std::string("A rule name is 1 to 64 characters of A-Z a-z 0-9 _ . -");
    if (auto bad = check_rule_match(text_of(rule, "match"))) return *bad;
    if (text_of(rule, "action").empty()) return std::string("The rule needs an action.");
    if (has_text(rule, "reason") && text_of(rule, "reason").size() > 512)
      return std::string("The reason is at most 512 characters.");
  }
  // Tested before the comparison below, since a null revision would otherwise be reported as rules
  // that changed and invite a pointless retry.
  if (member(layer, "damaged") == Json(true) || revision.is_null())
    return "The " + req.level + " rules file cannot be used (" +
           (has_text(layer, "error") ? text_of(layer, "error") : std::string("it cannot be read")) +
           "); nothing was changed.";
  // The only refusal that carries the current revision, so the caller can see what it has to catch
  // up with.
  if (!revision.is_string() || revision.get<std::string>() != req.expected_revision)
    return refused_change_answer(req, full_id, revision, "policy.revision_changed", req.level, nullptr, nullptr,
                                 "The rules changed since this list was read; check them and try again.", revision);
  const Json* existing = rule_by_id(rules_in(layers, req.level), full_id);
  if (req.op == "add" && existing) return "a " + req.level + " rule named " + name + " exists";
  if (req.op != "add" && !existing) return "no " + req.level + " rule named " + name;
  // While the Cloud rules are unsettled, a change is refused if they may cover its match, even
  // when it would only tighten.
  if (cloud_rules_unsettled(layers)) {
    std::vector<std::string> touched;
    if (existing && has_text(*existing, "match")) touched.push_back(text_of(*existing, "match"));
    if (req.op != "remove") touched.push_back(text_of(rule, "match"));
    const Json* cover = nullptr;
    for (const auto& m : touched)
      if ((cover = covering_cloud_rule(layers, m))) break;
    // `cover` is still null when no rule was found; with covers_everything set the refusal then
    // has a null rule and the origin of the layer as a whole.
    if (cover || member(member(layers, "cloud"), "covers_everything") == Json(true)) {
      const bool invalid = text_of(member(layers, "cloud"), "state") == "invalid";
      return refused_change_answer(
          req, full_id, revision, "policy.cloud_unreachable", "cloud", cover ? member(*cover, "id") : Json(),
          cover ? member(*cover, "origin") : cloud_rule_origin(layers),
          invalid ? "The Cloud rules could not be verified and this rule touches what they cover; it can be changed "
                    "once they are verified."
                  : "Cloud cannot be reached and this rule touches what its last rules cover; reconnect to change it.",
          nullptr);
    }
  }
  if (req.op != "remove")
    if (auto loose = loosening_match(rule)) {
      if (const Json* c = covering_cloud_rule(layers, *loose))
        return refused_change_answer(
            req, full_id, revision, "policy.loosens_higher_layer", "cloud", member(*c, "id"), member(*c, "origin"),
            *loose + " would let in files that the Cloud rule for " + text_of(*c, "match") + " keeps out", nullptr);
      // The project layer stands above the personal one only, so project rules are not weighed
      // against each other.
      if (req.level == "personal")
        if (const Json* p = project_rule_keeping_out(layers, *loose)) {
          std::string pname = text_of(*p, "name");
          return refused_change_answer(
              req, full_id, revision, "policy.loosens_higher_layer", "project", member(*p, "id"), member(*p, "origin"),
              *loose + " would let in files that the project rule " + (pname.empty() ? std::string("rule") : pname) +
                  " (" + text_of(*p, "match") + ") keeps out",
              nullptr);
        }
    }
  return std::monostate{};
}

// Does nothing to an answer without a refused rule id, so it can be run on every answer, accepted
// ones included. An id that is not in the Cloud list, such as a project rule's, adds no hint
// either.
void add_any_folder_hint(Json& answer, const Json& layers) {
  const Json& refused_rule = member(member(answer, "refused"), "rule");
  if (!refused_rule.is_string()) return;
  if (const Json* rules = rules_in(layers, "cloud"))
    for (const auto& r : *rules) {
      auto a = text_of(r, "action");
      if (text_of(r, "id") != refused_rule.get<std::string>() || !(a == "never_send" || a == "exclude") ||
          !has_text(r, "match") || fixed_folder(text_of(r, "match")))
        continue;
      answer["hint"] = "The Cloud rule " + text_of(r, "match") +
                       " has no fixed folder, so it can match a file in any folder. While it is in force, no project "
                       "or personal rule may include, pin or mark files outdated; rules that exclude, redact or limit "
                       "still work.";
      return;
    }
}

// Each value from the request is quoted on its own, and the rule travels as one argument of JSON
// text.
std::string policy_change_line(const ChangeRequest& req) {
  using process::shell_quote;
  return "ondrel policy change --json --project-root " + shell_quote(req.cwd) + " --level " + shell_quote(req.level) +
         " --expected-revision " + shell_quote(req.expected_revision) + " --op " + shell_quote(req.op) + " --rule " +
         shell_quote(req.rule.dump());
}

// Reads the layers, checks the change against them, then submits it. An error is a sentence to
// show; a refusal and an unconfirmed change are both returned as ordinary values.
std::expected<Json, std::string> change_policy_rule(const ChangeRequest& req) {
  if (!project_folder_exists(req.cwd)) return std::unexpected(std::string("The project folder is missing."));
  if (req.expected_revision.empty() || req.expected_revision.size() > 128)
    return std::unexpected(std::string("The layer's revision is missing: read the layers again."));
  auto got = context::run_routed_ondrel_query("policies.layers", "policy", "layers", "policy layers", req.cwd);
  // The check can turn an answered read into another kind, so the tests for not offered and failed
  // have to follow it.
  if (got.kind == context::RoutedAnswer::Kind::answered) got = context::check_answer_kind(got.doc, "policies.layers");
  if (got.kind == context::RoutedAnswer::Kind::not_offered) return std::unexpected(std::string(kNotOffered));
  if (got.kind == context::RoutedAnswer::Kind::failed)
    return std::unexpected("Nothing was changed: Ondrel did not list the layers (" + got.sentence + ").");
  // A copy, kept for the check and again for the hint on the final answer.
  const Json layers = got.doc;
  auto checked = check_policy_change(req, layers);
  if (auto* sentence = std::get_if<std::string>(&checked)) return std::unexpected(*sentence);
  if (auto* refusal = std::get_if<Json>(&checked)) {
    add_any_folder_hint(*refusal, layers);
    return *refusal;
  }

  auto caps = context::current_service_capabilities();
  if (!caps) return std::unexpected(std::string(kNotOffered));
  // Shared by the service and the command line: the reply must be of the kind policies.changed, or
  // its sentence becomes the error.
  auto finish = [&](context::RoutedAnswer a) -> std::expected<Json, std::string> {
    if (a.kind == context::RoutedAnswer::Kind::answered) a = context::check_answer_kind(a.doc, "policies.changed");
    if (a.kind != context::RoutedAnswer::Kind::answered) return std::unexpected(a.sentence);
    add_any_folder_hint(a.doc, layers);
    return a.doc;
  };
  if (context::route_kind_offered(*caps, "policies.changed")) {
    Json body{{"project_root", req.cwd},
              {"level", req.level},
              {"expected_revision", req.expected_revision},
              {"op", req.op},
              {"rule", req.rule}};
    auto reply = service_post_kind("policies.changed", body);
    // A 404 or 405 means the route is not there after all, whatever its body
    // says: the command line may still take the change.
    const bool no_route = reply.status == 404 || reply.status == 405;
    // A success whose body is not a local read is an answer, and not one
    // the app takes; only a lost exchange or another status leaves the
    // change unconfirmed.
    if (reply.kind == ServiceReply::Kind::Failed && reply.status >= 200 && reply.status <= 299)
      return std::unexpected(std::string("Ondrel answered something else."));
    // `applied` is null, neither true nor false, because the change may have arrived. Returning
    // here also keeps the command line from submitting the same change a second time.
    if (!no_route &&
        (reply.kind == ServiceReply::Kind::Failed || (reply.kind == ServiceReply::Kind::Answered && !reply.answer.ok)))
      return Json{{"applied", nullptr}, {"unconfirmed", true}, {"level", req.level}, {"op", req.op}};
    if (!no_route && reply.kind == ServiceReply::Kind::Answered)
      return finish(context::check_local_read_contract(context::parse_trimmed_json(reply.answer.text)));
  }
  // Reached when the route is not offered or turned out not to exist; the command line needs its
  // own entry in the capabilities.
  if (!capability_offers_cli(*caps, "policy", "change")) return std::unexpected(std::string(kNotOffered));
  auto run = TRY(run_ondrel_shell_line(policy_change_line(req), req.cwd));
  auto doc = parse_json_lines(run.stdout_bytes);
  // The output decides, not the exit code: anything that parses goes on to `finish`. Otherwise the
  // message comes from stderr, or from stdout when stderr is blank.
  if (!doc) {
    const bool blank_err = text::trim(run.stderr_bytes).empty();
    return std::unexpected(cli_failure_text(blank_err ? run.stdout_bytes : run.stderr_bytes));
  }
  return finish(context::check_local_read_contract(doc));
}

// Takes the same steps as the read of the layers, but leaves the document as it came. A missing
// folder is a miss with a sentence and no code.
context::RouteRead policy_history(const std::string& folder) {
  if (!project_folder_exists(folder)) return context::RouteMiss{{}, "The project folder is missing.", std::nullopt};
  auto got = context::run_routed_ondrel_query("policies.history", "policy", "history", "policy history", folder);
  if (got.kind == context::RoutedAnswer::Kind::answered) got = context::check_answer_kind(got.doc, "policies.history");
  return context::route_answer(got, std::string(kNotOffered));
}

}  // namespace ondrel::policy_layers
