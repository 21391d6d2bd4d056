/*
 * Takes one knowledge change from raw arguments to a finished record. The arguments are checked
 * into a params object, the service document decides between the daemon's socket route and the
 * tool, and the reply is reduced to a KnowledgeOutcome that picks the sentence. The reply readers
 * compare what came back with the same params that were sent, so a change counts as confirmed only
 * when the reply names its entry. A socket request that is neither answered nor failed goes on to
 * the tool, which has no action for relate.
 */
#include "features/intel/knowledge_actions.hpp"

#include <algorithm>
#include <array>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/routes.hpp"
#include "features/intel/calls.hpp"
#include "features/qv_session/tool_calls.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::intel {

namespace {

struct VerbRow {
  const char* verb;
  const char* route_kind;
  const char* tool_action;  // null: never through the tool
};
// The tool knows no separate edit: its remember action serves both verbs, and the first word of
// its reply tells a new entry from an updated one. Relate has a null action, so it can only go
// over the socket.
constexpr std::array<VerbRow, 4> kVerbs{{{"remember", "knowledge.remembered", "remember"},
                                         {"edit", "knowledge.edited", "remember"},
                                         {"relate", "knowledge.related", nullptr},
                                         {"remove", "knowledge.removed", "remove"}}};
constexpr std::array<const char*, 5> kRelations{"depends_on", "related_to", "supports", "contradicts", "supersedes"};

constexpr const char* kNotOffered = "Ondrel on this host does not offer that yet.";
constexpr const char* kUnconfirmed = "Ondrel did not confirm it; the list shows whether it was saved.";

// The pointer leads into the constant table and never dangles. It is null for an unknown verb, so
// a caller must have had the verb accepted by knowledge_action_params before using it unchecked.
const VerbRow* row_of(const std::string& verb) {
  for (const auto& r : kVerbs)
    if (verb == r.verb) return &r;
  return nullptr;
}

// Category "build" and key "cmd" give "build/cmd". This form is both the id sent in edit and
// remove bodies and the id looked for in the answers, so the two uses must stay alike.
std::string entry_label(const Json& params) {
  return text_of(params.value("category", Json())) + "/" + text_of(params.value("key", Json()));
}

std::string relation_words(std::string r) {
  std::replace(r.begin(), r.end(), '_', ' ');
  return r;
}

Json arg(const Json& args, const char* key) {
  if (!args.is_object()) return Json();
  auto it = args.find(key);
  return it == args.end() ? Json() : *it;
}

// Splits at the first slash, so a key may hold further slashes but a category may not: "build/a/b"
// is category "build" and key "a/b". The two parts are only tested; what is returned is the whole
// text with its outer blanks trimmed.
std::optional<std::string> entry_reference(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!one_line_text(std::string_view(s).substr(0, slash), 80) ||
      !one_line_text(std::string_view(s).substr(slash + 1), 120))
    return std::nullopt;
  return std::string(text::trim(s));
}

// Writes to params only after both values have passed, so a refusal leaves params as it was.
std::expected<void, std::string> category_and_key(const Json& args, Json& params) {
  auto category = one_line_text(text_of(arg(args, "category")), 80);
  if (!category) return std::unexpected("Give a category (one line, at most 80 characters).");
  auto key = one_line_text(text_of(arg(args, "key")), 120);
  if (!key) return std::unexpected("Give a key (one line, at most 120 characters).");
  params["category"] = *category;
  params["key"] = *key;
  return {};
}

// A bare prefix test would let "[build] cmd2" pass for "[build] cmd". The label must therefore end
// the text or be followed by a colon or a blank.
bool names_entry(std::string_view rest, const std::string& tool_label) {
  if (!rest.starts_with(tool_label)) return false;
  std::string_view after = rest.substr(tool_label.size());
  return after.empty() || after[0] == ':' || after[0] == ' ';
}

// Either proof is enough: an id equal to category/key, or both members equal to those in params. A
// fact with a different id can still match through its category and key.
bool fact_matches_entry(const Json& fact, const Json& params) {
  if (!fact.is_object()) return false;
  if (auto id = fact.find("id"); id != fact.end() && id->is_string() && id->get<std::string>() == entry_label(params))
    return true;
  return fact.value("category", Json()) == params.value("category", Json()) &&
         fact.value("key", Json()) == params.value("key", Json());
}

// Only an explicit false means that the entry was there before; an absent created member counts as
// newly created.
KnowledgeOutcome by_created(const Json& created) {
  return created == Json(false) ? KnowledgeOutcome::changed : KnowledgeOutcome::created;
}

}  // namespace

Json knowledge_action_routes(const std::optional<Json>& caps) {
  // The tool is taken as present until a list of names proves otherwise. With no service document
  // at all, remember, edit and remove come out as "tool" and relate as null.
  bool tool = true;
  if (caps && caps->is_object())
    if (auto server = caps->find("server"); server != caps->end() && server->is_object())
      if (auto tools = server->find("tools"); tools != server->end() && tools->is_object())
        if (auto names = tools->find("names"); names != tools->end() && names->is_array())
          tool = std::find(names->begin(), names->end(), Json("ctx_knowledge")) != names->end();
  Json out = Json::object();
  for (const auto& r : kVerbs) {
    Json way;
    bool routed = false;
    if (caps && caps->is_object())
      if (auto routes = caps->find("routes"); routes != caps->end() && routes->is_array())
        routed = std::any_of(routes->begin(), routes->end(), [&](const Json& route) {
          return route.is_object() && route.value("kind", Json()) == Json(r.route_kind);
        });
    // A listed route is enough when the document says nothing on how the verb is carried. When it
    // does say, "socket" must be among the ways, or the verb falls back to the tool.
    if (routed) {
      auto via = cli_verb_via(*caps, "knowledge", r.verb);
      if (!via || std::find(via->begin(), via->end(), "socket") != via->end()) way = "socket";
    }
    if (way.is_null() && tool && r.tool_action) way = "tool";
    // A verb without a way is still written, as null, so the result has a member for each of the
    // four verbs.
    out[r.verb] = way;
  }
  return out;
}

std::expected<Json, std::string> knowledge_action_params(const std::string& verb, const Json& args) {
  Json params = Json::object();
  if (verb == "remember" || verb == "edit") {
    std::string value = clip_clean_text(text_of(arg(args, "value")), 4000);
    // Only an empty result is refused here; no value is turned down for its length, unlike a
    // category or key.
    if (value.empty()) return std::unexpected("Write what Ondrel should know.");
    TRY(category_and_key(args, params));
    params["value"] = value;
    Json c = arg(args, "confidence");
    // A confidence that is not a number or lies outside 0 to 1 is left out and the change still
    // goes ahead: 1.0 is sent, 1.5 is dropped.
    if (c.is_number() && c.get<double>() >= 0.0 && c.get<double>() <= 1.0) params["confidence"] = c.get<double>();
    return params;
  }
  if (verb == "relate") {
    std::string relation = text_of(arg(args, "relation"));
    // The relation is matched against the fixed list with its underscores, so "depends_on" passes
    // and "depends on" is refused.
    if (std::find(kRelations.begin(), kRelations.end(), relation) == kRelations.end())
      return std::unexpected("Unknown relation: " + relation);
    std::string from_text = text_of(arg(args, "from")), to_text = text_of(arg(args, "to"));
    auto from = entry_reference(from_text);
    if (!from) return std::unexpected("Not an entry: " + from_text);
    auto to = entry_reference(to_text);
    if (!to) return std::unexpected("Not an entry: " + to_text);
    // Both references are trimmed by now, so blanks around one of them do not hide that they are
    // the same.
    if (*from == *to) return std::unexpected("An entry cannot relate to itself.");
    params["from"] = *from;
    params["to"] = *to;
    params["relation"] = relation;
    return params;
  }
  if (verb == "remove") {
    TRY(category_and_key(args, params));
    return params;
  }
  return std::unexpected("Unknown knowledge action: " + verb);
}

KnowledgeOutcome route_answer_outcome(const std::string& verb, const Json& params, const Json& answer) {
  using O = KnowledgeOutcome;
  // An answer that is not an object leaves a null fact, which fact_matches_entry rejects, so it
  // ends as unconfirmed.
  const Json fact = answer.is_object() ? answer.value("fact", Json()) : Json();
  if (verb == "remember")
    return fact_matches_entry(fact, params) ? by_created(answer.value("created", Json())) : O::unconfirmed;
  if (verb == "edit") return fact_matches_entry(fact, params) ? O::changed : O::unconfirmed;
  if (verb == "relate") {
    const Json edge = answer.is_object() ? answer.value("edge", Json()) : Json();
    // params is const, so reading "from" and "to" by index needs both to exist;
    // knowledge_action_params sets them for each relate it accepts.
    if (edge.is_object() && edge.value("from", Json()) == params["from"] && edge.value("to", Json()) == params["to"])
      return by_created(edge.value("created", Json()));
    return O::unconfirmed;
  }
  if (verb == "remove" && answer.is_object() && answer.value("id", Json()) == Json(entry_label(params))) {
    const Json removed = answer.value("removed", Json());
    // A matching id with no boolean in "removed" proves nothing and falls through to unconfirmed.
    if (removed.is_boolean()) return removed.get<bool>() ? O::changed : O::not_there;
  }
  return O::unconfirmed;
}

KnowledgeOutcome tool_answer_outcome(const std::string& verb, const Json& params, std::string_view t) {
  std::string_view line;
  // Only the first non-empty line is judged. Later lines of the tool's text cannot confirm a
  // change.
  for (auto l : trimmed_lines(t))
    if (!l.empty()) {
      line = l;
      break;
    }
  const std::string tool_label = "[" + text_of(params.value("category", Json())) + "] " +
                                 text_of(params.value("key", Json()));
  // With category "build" and key "cmd", the line "Removed [build] cmd" passes for the prefix
  // "Removed ": the rest starts with the label and ends there.
  auto after = [&](std::string_view prefix) {
    return line.starts_with(prefix) && names_entry(line.substr(prefix.size()), tool_label);
  };
  if (verb == "remove") {
    if (after("Removed ")) return KnowledgeOutcome::changed;
    if (after("No fact found: ")) return KnowledgeOutcome::not_there;
  } else {
    if (after("Remembered ")) return KnowledgeOutcome::created;
    if (after("Updated ")) return KnowledgeOutcome::changed;
  }
  return KnowledgeOutcome::unconfirmed;
}

// Builds the record from an outcome already decided, whichever way the request went. Reading
// params by index needs the members of an accepted relate when that is the verb.
KnowledgeChange knowledge_change(const std::string& verb, const Json& params, const std::string& via,
                                 KnowledgeOutcome outcome, const Json& route_answer) {
  using O = KnowledgeOutcome;
  const std::string label = entry_label(params);
  std::string message = kUnconfirmed;
  if (outcome == O::not_there) {
    message = label + " was not there.";
  } else if (outcome != O::unconfirmed) {
    // Picks the wording. A relate from "a/b" to "c/d" with depends_on reads "a/b now depends on
    // c/d." when created and "a/b already depends on c/d." when not; edit says "Saved" in both
    // cases.
    const bool created = outcome == O::created;
    if (verb == "edit") message = "Saved " + label + ".";
    else if (verb == "remember") message = (created ? "Remembered " : "Updated ") + label + ".";
    else if (verb == "remove") message = "Removed " + label + ".";
    else if (verb == "relate")
      message = text_of(params["from"]) + (created ? " now " : " already ") +
                relation_words(text_of(params["relation"])) + " " + text_of(params["to"]) + ".";
  }
  const bool confirmed = outcome != O::unconfirmed;
  // The fact and edge are passed on only for a confirmed outcome, so data from a reply that did
  // not match never reaches the record. The tool path passes a null answer, which makes both null.
  auto member = [&](const char* key) {
    if (!confirmed || !route_answer.is_object()) return Json();
    return route_answer.value(key, Json());
  };
  return KnowledgeChange{{}, confirmed, via, message, member("fact"), member("edge")};
}

Json knowledge_action_answer(const std::string& verb, const Json& params, const std::string& via,
                             KnowledgeOutcome outcome, const Json& route_answer) {
  return write_record(knowledge_change(verb, params, via, outcome, route_answer));
}

std::expected<KnowledgeChange, std::string> knowledge_change_action(const std::string& folder, const std::string& verb,
                                                                    const Json& args) {
  if (!is_folder(folder)) return std::unexpected("The project folder is missing.");
  // Comes before row is used and before the service is asked: an unknown verb is refused here, so
  // row is not null further down.
  auto params = TRY(knowledge_action_params(verb, args));
  const VerbRow* row = row_of(verb);
  auto caps = service_document();
  Json way = knowledge_action_routes(caps)[verb];
  if (way.is_null()) return std::unexpected(kNotOffered);

  if (way == Json("socket")) {
    Json body = Json::object();
    if (verb == "remember") {
      body = params;
    } else if (verb == "edit") {
      // Edit and remove address the entry by its category/key id, the form route_answer_outcome
      // compares with; remember and relate send their params as they are.
      body["id"] = entry_label(params);
      body["value"] = params["value"];
    } else if (verb == "relate") {
      body = params;
    } else {
      body["id"] = entry_label(params);
    }
    body["project_root"] = folder;
    auto reply = service_post_kind(row->route_kind, body);
    // A failed request is not repeated through the tool. It returns a record with confirmed false,
    // not an error, because the change may or may not have been made.
    if (reply.kind == ServiceReply::Kind::Failed)
      return knowledge_change(verb, params, "socket", KnowledgeOutcome::unconfirmed, Json());
    if (reply.kind == ServiceReply::Kind::Answered) {
      Json answer = json::parse(text::trim(reply.answer.text)).value_or(Json());
      // An error carried in the answer is looked for before the outcome is read; otherwise a
      // refusal by policy would show up as a mere unconfirmed change.
      if (auto err = cli_error_from_answer(answer)) {
        if (err->code == "withheld" || err->code == "forbidden")
          return std::unexpected("Ondrel's policy did not allow it: " + err->message);
        if (err->code == "not_found") return std::unexpected("That entry is not there any more.");
        return std::unexpected(err->message);
      }
      return knowledge_change(verb, params, "socket", route_answer_outcome(verb, params, answer), answer);
    }
    // No daemon or no such route after all: the tool carries it.
  }

  // Also reached after a socket attempt that found no route. Relate stops here, as it has no tool
  // action to fall back on.
  if (!row->tool_action) return std::unexpected(kNotOffered);
  Json tool_args = Json::object();
  tool_args["action"] = row->tool_action;
  tool_args["category"] = params["category"];
  tool_args["key"] = params["key"];
  // Edit and remember both need the value; params for remove hold none.
  if (verb != "remove") {
    tool_args["value"] = params["value"];
    if (params.contains("confidence")) tool_args["confidence"] = params["confidence"];
  }
  const bool use_cli = tool_calls_need_cli(caps);
  auto called = call_knowledge_tool(use_cli, tool_args, folder);
  if (called.kind == KnowledgeToolOutcome::Kind::message) return std::unexpected("Nothing was changed: " + called.text);
  // Text is searched for a confirmation; any kind left besides text and message counts as
  // unconfirmed, not as an error.
  KnowledgeOutcome outcome = called.kind == KnowledgeToolOutcome::Kind::text
                                 ? tool_answer_outcome(verb, params, called.text)
                                 : KnowledgeOutcome::unconfirmed;
  return knowledge_change(verb, params, use_cli ? "cli" : "service", outcome, Json());
}

std::expected<Json, std::string> intel_knowledge_action(const std::string& folder, const std::string& verb,
                                                        const Json& args) {
  return write_record(TRY(knowledge_change_action(folder, verb, args)));
}

}  // namespace ondrel::intel
