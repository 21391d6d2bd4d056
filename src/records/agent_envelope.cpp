/*
 * Checks agent events against a table of cases and rebuilds them in one fixed form.
 * AgentEventJson::read finds the case by its type, walks that case's fields in table order and
 * passes each given value to read_field, which uses read_small for the records inside lists. The
 * first mismatch ends the reading with an error sentence. check_acp_event applies this to whole
 * envelopes and turns a failure into a diagnostic line.
 */
#include "records/agent_envelope.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "base/failure.hpp"

namespace ondrel {

namespace {

// How a field of an event is read and written.
// opt_flag: a mark that is written only when true (an absent, null or false
// one is left out).
enum class Kind {
  text,
  opt_text,
  boolean,
  value,
  opt_value,
  perm_options,
  plan_entries,
  texts,
  opt_status,
  opt_u8,
  opt_flag
};

// One row of a case: the key, how its value is checked, and what an absent one leaves behind.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  bool omit_when_absent = false;  // left out instead of written as null
};

// The position in fields carries meaning: it is the place in the array form and the order in which
// keys are written.
struct VariantSpec {
  std::string_view type;
  std::string_view name;  // the variant's record name in error messages
  std::vector<FieldSpec> fields;
};

// Built once on first use and kept for the life of the process, so pointers to its rows stay
// valid. A type must also stand in AgentEventJson::kTypes, which supplies the names listed in the
// error for an unknown one.
const std::vector<VariantSpec>& variants() {
  static const std::vector<VariantSpec> v{
      {"session_start", "SessionStart", {{"agent_session_id", Kind::opt_text}}},
      // replay: a message an ACP agent replays from a saved conversation.
      {"turn_start", "TurnStart", {{"prompt", Kind::text}, {"replay", Kind::opt_flag, true}}},
      {"message", "Message", {{"text", Kind::text}, {"thought", Kind::boolean}, {"replay", Kind::opt_flag, true}}},
      // replay: a call of a saved conversation, replayed.
      {"tool_start",
       "ToolStart",
       {{"id", Kind::opt_text},
        {"name", Kind::text},
        {"title", Kind::opt_text},
        {"input", Kind::value},
        {"replay", Kind::opt_flag, true}}},
      {"tool_end",
       "ToolEnd",
       {{"id", Kind::opt_text},
        {"name", Kind::text},
        {"ok", Kind::boolean},
        {"output", Kind::opt_text},
        {"app", Kind::opt_value, true},
        {"result", Kind::opt_value, true},
        {"replay", Kind::opt_flag, true}}},
      {"needs_permission",
       "NeedsPermission",
       {{"request_id", Kind::opt_text},
        {"tool", Kind::text},
        {"detail", Kind::text},
        {"input", Kind::value},
        {"options", Kind::perm_options}}},
      {"question",
       "Question",
       {{"request_id", Kind::opt_text},
        {"text", Kind::text},
        {"options", Kind::texts},
        {"questions", Kind::opt_value}}},
      {"plan", "Plan", {{"entries", Kind::plan_entries}}},
      {"mode", "Mode", {{"id", Kind::text}}},
      {"turn_end", "TurnEnd", {{"summary", Kind::opt_text}, {"stop_reason", Kind::opt_text}}},
      {"error", "Error", {{"message", Kind::text}}},
      {"limit", "Limit", {{"provider", Kind::text}, {"message", Kind::text}}},
      {"access", "Access", {{"provider", Kind::text}, {"reason", Kind::text}, {"message", Kind::text}}},
      {"notice", "Notice", {{"kind", Kind::text}, {"message", Kind::text}}},
      {"status", "Status", {{"state", Kind::opt_status}, {"msg", Kind::opt_text}, {"progress", Kind::opt_u8}}},
      {"exit", "Exit", {{"reason", Kind::opt_text}}},
  };
  return v;
}

// The order counts, because a status may also arrive as an index: 2 reads as "done".
constexpr std::array<std::string_view, 4> kStates{"working", "waiting", "done", "error"};

// A required field must be present, but null is judged by its kind: it is kept for a value such as
// a tool's input, and is a type error for a text.
bool required(Kind k) {
  return k == Kind::text || k == Kind::boolean || k == Kind::value || k == Kind::perm_options ||
         k == Kind::plan_entries || k == Kind::texts;
}

using Read = std::expected<Json, std::string>;

// A small record (PlanEntry, PermOption) by its keys, from an object or an
// array of its fields in order.
Read read_small(const Json& v, std::string_view record, std::span<const std::string_view> keys,
                std::size_t required_count) {
  // The first required_count keys must be there; later ones are optional. For a PlanEntry with a
  // count of 2, ["Fix","done"] passes without a priority, while ["Fix"] fails with "invalid length
  // 1, expected struct PlanEntry with 3 elements".
  const std::string expected = "struct " + std::string(record);
  Json out = Json::object();
  if (v.is_array()) {
    if (v.size() < required_count)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                             std::to_string(keys.size()) + " elements");
    // Elements beyond the known keys are ignored.
    for (std::size_t i = 0; i < keys.size() && i < v.size(); ++i) {
      // A null optional is left out of the record, not written as null.
      if (i >= required_count && v[i].is_null()) continue;
      if (!v[i].is_string()) return std::unexpected(json::invalid_type(v[i], expected));
      out[std::string(keys[i])] = v[i];
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, expected));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = v.find(keys[i]);
    // Null in a required key is not "missing"; it goes on to the string check and fails there as a
    // wrong type.
    if (it == v.end() || (i >= required_count && it->is_null())) {
      if (i < required_count) return std::unexpected("missing field `" + std::string(keys[i]) + "`");
      continue;
    }
    if (!it->is_string()) return std::unexpected(json::invalid_type(*it, expected));
    out[std::string(keys[i])] = *it;
  }
  return out;
}

// The caller has already dealt with null for optional kinds, so these share the checks of their
// required forms.
Read read_field(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::text:
    case Kind::opt_text:
      if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
      return v;
    case Kind::boolean:
    case Kind::opt_flag:
      if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean"));
      return v;
    case Kind::value:
    case Kind::opt_value: return v;
    case Kind::texts: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      for (const auto& e : v)
        if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a string"));
      return v;
    }
    case Kind::perm_options:
    case Kind::plan_entries: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      static constexpr std::array<std::string_view, 3> kOption{"id", "label", "kind"};
      static constexpr std::array<std::string_view, 3> kEntry{"content", "status", "priority"};
      Json out = Json::array();
      for (const auto& e : v) {
        // An option needs all three keys; a plan entry may lack its priority.
        auto item = kind == Kind::perm_options ? read_small(e, "PermOption", kOption, 3)
                                               : read_small(e, "PlanEntry", kEntry, 2);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case Kind::opt_status:
      if (v.is_string()) {
        auto s = v.get<std::string>();
        for (auto t : kStates)
          if (t == s) return v;
        return std::unexpected("unknown variant `" + s + "`, expected " + records::expected_one_of(kStates));
      }
      if (v.is_number_integer() || v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        // An index is turned into its name, so the result holds text whichever form came in: 0
        // gives "working" and 4 is refused.
        if (n >= 0 && n < 4) return Json(std::string(kStates[static_cast<std::size_t>(n)]));
        return std::unexpected(json::invalid_value_integer(std::to_string(n), "variant index 0 <= i < 4"));
      }
      return std::unexpected(json::invalid_type(v, "variant identifier"));
    case Kind::opt_u8: {
      auto n = TRY(json::read_integer<std::uint8_t>(v));
      return Json(static_cast<std::int64_t>(n));
    }
  }
  return std::unexpected(std::string("unknown field kind"));
}

}  // namespace

std::expected<AgentEventJson, std::string> AgentEventJson::read(const Json& input) {
  if (!input.is_object() && !input.is_array())
    return std::unexpected(json::invalid_type(input, "internally tagged enum AgentEvent"));
  // type_value and the field pointers below point into this copy, so it has to stay alive and
  // unchanged until the end.
  Json v = records::fold_repeated_keys(input);
  const Json* type_value = nullptr;
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(std::string("missing field `type`"));
    type_value = &v[0];
  } else {
    auto type = v.find("type");
    if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
    type_value = &*type;
  }
  auto text = TRY(json::json_value_text(*type_value));
  const VariantSpec* spec = nullptr;
  for (const auto& s : variants())
    if (s.type == text) spec = &s;
  if (!spec) return std::unexpected("unknown variant `" + text + "`, expected " + records::expected_one_of(kTypes));
  const std::string expected = "struct variant AgentEvent::" + std::string(spec->name);

  Json out = Json::object();
  out["type"] = text;
  // An array may leave out the marks that end a variant.
  std::size_t array_fields = spec->fields.size();
  while (array_fields > 0 && spec->fields[array_fields - 1].kind == Kind::opt_flag) --array_fields;
  // One element is the type, so it is not counted. A message has three fields, the last a mark, so
  // two are needed: ["message","hi",false] passes and ["message","hi"] fails with "invalid length
  // 1". A tool end needs six, so app and result must hold a place, if only as null.
  if (v.is_array() && v.size() - 1 < array_fields)
    return std::unexpected("invalid length " + std::to_string(v.size() - 1) + ", expected " + expected + " with " +
                           std::to_string(array_fields) + " elements");
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    const FieldSpec& f = spec->fields[i];
    const Json* given = nullptr;
    if (v.is_array()) {
      // Field i sits at i + 1, after the type. A mark left off the end stays ungiven and counts as
      // absent.
      if (i + 1 < v.size()) given = &v[i + 1];
    } else if (auto it = v.find(f.key); it != v.end()) {
      given = &*it;
    }
    const bool absent = !given || (!required(f.kind) && given->is_null());
    if (absent) {
      if (required(f.kind)) return std::unexpected("missing field `" + std::string(f.key) + "`");
      // A turn_end with nothing but its type gets summary and stop_reason as null; a tool_end
      // without app gets no such key.
      if (!f.omit_when_absent) out[std::string(f.key)] = nullptr;
      continue;
    }
    auto read = read_field(*given, f.kind);
    if (!read) {
      // Type errors name the variant, as the reader of a struct variant does;
      // those of a plan entry or an option inside the list name that record.
      std::string why = read.error();
      const bool list = f.kind == Kind::perm_options || f.kind == Kind::plan_entries;
      // The text is rebuilt around the field's whole value. A thought of 5 is reported against
      // AgentEvent::Message, but a bad entry inside a plan's list keeps the message that names
      // PlanEntry.
      if (why.starts_with("invalid type: ") && !(list && given->is_array())) why = json::invalid_type(*given, expected);
      return std::unexpected(why);
    }
    // A false mark is dropped just like an absent one, so the key appears only with true.
    if (f.kind == Kind::opt_flag && !read->get<bool>()) continue;
    out[std::string(f.key)] = std::move(*read);
  }
  return AgentEventJson{std::move(out)};
}

// The hook by which the JSON library converts the event: it writes the checked object as it is,
// with no wrapper around it.
void to_json(Json& out, const AgentEventJson& event) { out = event.value; }

CheckedEvent check_acp_event(std::string_view name, const Json& payload) {
  if (name != "agent-event") return {payload, {}};
  // Reading the envelope also reads its event through AgentEventJson::read, so one bad field in
  // the event drops the whole payload.
  auto envelope = read_record<AgentEnvelope>(payload);
  if (!envelope) return {std::nullopt, "acp: event does not fit the adapter contract: " + envelope.error()};
  // Written from the checked record, not from the payload, so what is emitted has the normalised
  // event.
  return {write_record(*envelope), {}};
}

}  // namespace ondrel
