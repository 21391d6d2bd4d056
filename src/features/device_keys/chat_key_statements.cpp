// Binding statements, instance ids, canonical JSON and the person
// statements of team messages and bus posts.
#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "features/device_keys/chat_key.hpp"

namespace ondrel::device_keys {

// ---- binding statements and instance ids

std::string key_binding_statement(const KeyKindInfo& info, const DeviceKey& key, std::string_view instance_key) {
  // Every value is made of base64, hex and scope characters, so nothing needs
  // escaping, and the members are already in their sorted order.
  std::string s(info.bind_domain);
  s += R"({"alg":"ed25519","instance_public_key":")";
  // The caller's spelling goes in verbatim. sign_key_binding tests it first, so a quote or
  // backslash cannot reach this line from there; a new caller has to run the same test.
  s += instance_key;
  s += R"(","key_id":")" + key.key_id();
  s += R"(","public_key":")" + key.public_key_text();
  s += R"(","scope":")" + std::string(info.scope) + "\"}";
  return s;
}

// Takes the instance key in padded standard base64 or in unpadded base64url. Decoding is only a
// test of form: the text itself is signed, so one key spelled in both alphabets gives two
// different statements and two signatures. The result is the 64 signature bytes as 86 characters.
std::expected<std::string, std::string> sign_key_binding(const KeyKindInfo& info, const DeviceKey& key,
                                                         std::string_view instance_key) {
  if (instance_key.empty() || (!b64_decode_padded(instance_key) && !b64url_decode(instance_key)))
    return std::unexpected(std::string(kUnreadableInstanceKey));
  return b64url_encode(key.sign(key_binding_statement(info, key, instance_key)));
}

namespace {

// Upper-case digits are refused here, so the text checks built on this accept one spelling only;
// canonical_instance_id lowers its input before it asks.
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Offsets of the hyphens between groups of 8, 4, 4, 4 and 12 digits.
bool hyphen_at(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

// Checks the shape only: any version and variant digit passes, and is_uuid_v4_text adds those two
// tests.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (hyphen_at(i) ? s[i] != '-' : !is_hex_lower(s[i])) return false;
  return true;
}

// Brings the spellings of one id together so that they can be compared as text: 32 hex digits in
// either case, with or without a leading inst_, and the hyphenated form all come out lower-case
// and hyphenated.
std::optional<std::string> canonical_instance_id(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() >= 5 && rest.starts_with("inst_")) rest.remove_prefix(5);
  std::string digits;
  for (char c : rest)
    if (c != '-') digits += c;
  digits = text::ascii_lower(digits);
  if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(), is_hex_lower)) return std::nullopt;
  // Hyphens count only when the whole text, prefix included, is the 36-character form. A misplaced
  // hyphen is therefore refused even if 32 digits remain, and so is inst_ followed by hyphenated
  // digits.
  if (text.find('-') != std::string_view::npos && !is_uuid_text(text::ascii_lower(text))) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// ---- canonical JSON

namespace {

// Escapes the quote, the backslash and control bytes below 0x20, and nothing else: a slash, 0x7f
// and UTF-8 bytes are copied as they are. The signed text depends on these choices, so another
// valid JSON escape would still break the comparison in check_person_publish.
void write_text(std::string& out, const std::string& s) {
  out += '"';
  // Read as unsigned, because with a signed char the bytes of a multi-byte character would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_canonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Pointers to the object's own keys, valid because the value is const and outlives the call.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        // Compares bytes as unsigned; with a signed char a key starting with a UTF-8 byte such as
        // 0xC3 would sort before the ASCII ones.
        return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
      });
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        write_text(out, *keys[i]);
        out += ':';
        write_canonical(out, v.at(*keys[i]));
      }
      out += '}';
      break;
    }
    case Json::value_t::array:
      out += '[';
      // Array elements keep their order, so the order of mentions or members is part of what is
      // signed.
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_canonical(out, v[i]);
      }
      out += ']';
      break;
    case Json::value_t::string: write_text(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    // Null, booleans and floating-point numbers take the JSON library's own form.
    default: out += v.dump();
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

// ---- field checks

bool is_uuid_value(const Json& v) { return v.is_string() && is_uuid_text(v.get_ref<const std::string&>()); }

// An empty array passes, so a caller that needs at least one entry has to test for that itself, as
// dm_statement does.
bool is_uuid_list(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return is_uuid_value(e); });
}

// Character 14 is the version digit and character 19 the variant digit, whose top two bits must be
// 10, hence 8, 9, a or b. new_client_msg_id sets the same bits.
bool is_uuid_v4_text(std::string_view s) {
  return is_uuid_text(s) && s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Digits and upper-case letters without I, L, O and U: the alphabet new_client_msg_id writes for
// bus posts.
bool is_bus_message_id(std::string_view s) {
  return s.size() == 26 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
         });
}

// The four characters msg_ and 16 lower-case hex digits.
bool is_bus_ref(std::string_view s) {
  return s.size() == 20 && s.starts_with("msg_") && std::all_of(s.begin() + 4, s.end(), is_hex_lower);
}

bool is_hex32(std::string_view s) { return s.size() == 32 && std::all_of(s.begin(), s.end(), is_hex_lower); }

// Trimming is only the test for blankness; the text comes back with its outer white space, since
// the signed body must equal what the person wrote.
std::optional<std::string> nonblank_text_field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

bool has_nonblank_text(const Json& obj, std::string_view name) { return nonblank_text_field(obj, name).has_value(); }

// An absent member stays absent instead of becoming null, because a null would add bytes to the
// statement. A member that is present as null is copied.
void copy_field_if_present(const Json& from, Json& to, std::string_view name) {
  if (auto it = from.find(std::string(name)); it != from.end()) to[std::string(name)] = *it;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // next_code_point moves i along while the loop header counts, so a two-byte character such as é
  // adds one.
  for (size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

// ---- person statements

namespace {

// An unknown member refuses the request as a whole, so nothing the person asked for can drop out
// of the statement unnoticed. A new request field has to be added to the list of its kind.
bool only_keys(const Json& fields, std::initializer_list<std::string_view> allowed) {
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  return true;
}

bool text_field_is(const Json& fields, const char* name, bool (*check)(std::string_view)) {
  auto it = fields.find(name);
  return it != fields.end() && it->is_string() && check(it->get_ref<const std::string&>());
}

// Present but null counts as present and fails; only a missing member is excused.
bool optional_field_is(const Json& fields, const char* name, bool (*check)(std::string_view)) {
  return !fields.contains(name) || text_field_is(fields, name, check);
}

std::optional<Json> post_statement(const Json& f) {
  if (!only_keys(f, {"body", "channel", "mentions", "parent_id", "orchestrator", "client_msg_id"})) return std::nullopt;
  if (!text_field_is(f, "client_msg_id", is_uuid_v4_text) || !text_field_is(f, "channel", is_uuid_text) ||
      !has_nonblank_text(f, "body") || !optional_field_is(f, "parent_id", is_uuid_text))
    return std::nullopt;
  if (f.contains("orchestrator") && !f["orchestrator"].is_boolean()) return std::nullopt;
  // Indexing a const object needs members that exist, which the checks above have proved. The
  // request's channel becomes channel_id in the statement.
  Json s{
      {"t", "chat.message"}, {"channel_id", f["channel"]}, {"body", f["body"]}, {"client_msg_id", f["client_msg_id"]}};
  for (const char* name : {"mentions", "parent_id", "orchestrator"}) copy_field_if_present(f, s, name);
  return s;
}

// Statement for opening a direct conversation: a non-empty list of UUIDs, kept in the request's
// order, and a version 4 message id.
std::optional<Json> dm_statement(const Json& f) {
  if (!only_keys(f, {"members", "client_msg_id"})) return std::nullopt;
  if (!text_field_is(f, "client_msg_id", is_uuid_v4_text)) return std::nullopt;
  auto m = f.find("members");
  if (m == f.end() || !m->is_array() || m->empty() || !is_uuid_list(*m)) return std::nullopt;
  return Json{{"t", "chat.dm"}, {"members", *m}, {"client_msg_id", f["client_msg_id"]}};
}

std::optional<Json> bus_statement(const Json& f) {
  if (!only_keys(f, {"to", "message", "category", "reply_to", "thread_id", "project_root", "client_msg_id"}))
    return std::nullopt;
  if (!text_field_is(f, "client_msg_id", is_bus_message_id)) return std::nullopt;
  Json to = f.value("to", Json());
  // A list of one recipient is signed as the plain text, so ["a"] and "a" give the same statement;
  // a longer list fails the next test.
  if (to.is_array() && to.size() == 1) to = to[0];
  if (!to.is_string()) return std::nullopt;
  auto message = nonblank_text_field(f, "message");
  if (!message) return std::nullopt;
  Json category = f.value("category", Json());
  Json body;
  // The category picks both the body's member name and the limit: a progress note of 300
  // characters passes as step, one of 301 refuses the statement. send_message_signed holds the
  // same two limits, so change them together.
  if (category == Json("question") && char_count(*message) <= 4000) body = Json{{"text", *message}};
  else if (category == Json("progress") && char_count(*message) <= 300) body = Json{{"step", *message}};
  else return std::nullopt;
  if (!optional_field_is(f, "thread_id", is_bus_ref) || !optional_field_is(f, "reply_to", is_bus_ref))
    return std::nullopt;
  // project_root is allowed in the request but left out here; send_message_signed sends it beside
  // the signature. The double braces around kind make an object, where single ones would make an
  // array of two strings.
  Json s{{"t", "place.publish"},
         {"schema", "ondrel.cloud.bus/v2"},
         {"sender", {{"kind", "person"}}},
         {"to", to},
         {"type", category},
         {"body", body},
         {"client_msg_id", f["client_msg_id"]}};
  copy_field_if_present(f, s, "thread_id");
  copy_field_if_present(f, s, "reply_to");
  return s;
}

}  // namespace

// Builds the statement from the person's own fields and lets it through only if the service's text
// equals it byte for byte. Except for a question's deadline, nothing is taken over from the
// service's text. No value means it may be signed.
std::optional<std::string> check_person_publish(std::string_view signing_input, std::string_view kind,
                                                const Json& fields, std::string_view instance_id) {
  const std::string refused(kSigningRefused);
  if (!signing_input.starts_with(kPersonDomain)) return refused;
  std::string_view statement_text = signing_input.substr(kPersonDomain.size());
  if (!is_uuid_text(instance_id) || !fields.is_object() || !has_nonblank_text(fields, "client_msg_id")) return refused;
  std::optional<Json> built;
  if (kind == "post") built = post_statement(fields);
  else if (kind == "dm") built = dm_statement(fields);
  else if (kind == "bus") built = bus_statement(fields);
  // Also the way out for an unknown kind, which leaves the statement unbuilt.
  if (!built) return refused;
  (*built)["instance_id"] = std::string(instance_id);
  // Only bus statements have a type member, so team messages and direct conversations skip this
  // block.
  if ((*built).value("type", Json()) == Json("question")) {
    // The one member the service chooses: a question's answer deadline.
    auto theirs = json::parse(statement_text);
    if (!theirs) return refused;
    Json deadline;
    if (theirs->is_object() && theirs->contains("body") && (*theirs)["body"].is_object())
      deadline = (*theirs)["body"].value("deadline", Json());
    // A non-negative integer is copied into our body before the comparison. With no deadline
    // nothing is added; an explicit null adds nothing either, so the texts then differ and the
    // request is refused. Text, fractions and negative numbers are refused at once.
    if (deadline.is_number_unsigned() || (deadline.is_number_integer() && deadline.get<int64_t>() >= 0))
      (*built)["body"]["deadline"] = deadline;
    else if (!deadline.is_null()) return refused;
  }
  std::string ours = canonical_json(*built);
  // Comparing text and not parsed values also refuses extra spaces, another member order and
  // repeated members.
  if (ours.size() != statement_text.size() || ours != statement_text) return refused;
  return std::nullopt;
}

// The bytes that were checked are the bytes that get signed, domain line included; the input is
// decoded once and not rebuilt in between.
std::expected<std::string, std::string> sign_person_publish(const DeviceKey& key, std::string_view signing_input_b64,
                                                            std::string_view kind, const Json& fields,
                                                            std::string_view instance_id) {
  auto input = b64url_decode(signing_input_b64);
  if (!input) return std::unexpected(std::string(kUnreadableSigningInput));
  if (auto refused = check_person_publish(*input, kind, fields, instance_id)) return std::unexpected(*refused);
  return b64url_encode(key.sign(*input));
}

}  // namespace ondrel::device_keys
