/*
 * Turns the companion tool's printed cloud status into one flat JSON object. build_cloud_status
 * splits the output at the marker, parses the first part as JSON and reads the second as label and
 * value lines, then fills each member from one or both of them. Members that the tool did not tell
 * become null, false or empty, so readers need not test for their presence. The vault step comes
 * last, because it needs the finished project and cloud members. The installed vault lookup, an
 * atomic function pointer, is the only state kept between calls.
 */
#include "features/cloud/status_object.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/cloud/capture_gate.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/context/fingerprints.hpp"

namespace ondrel {

namespace {

constexpr std::string_view kArrow = "\xE2\x86\x92";  // →
constexpr std::string_view kMiddleDot = "\xC2\xB7";  // ·
// Counted in bytes, not characters; a longer text before a colon is taken for prose and not for a
// label.
constexpr size_t kMaxLabelBytes = 24;

// Atomic, so the lookup can be installed while other threads build statuses; null means that none
// is installed.
std::atomic<VaultCloudLookup> g_vault_lookup{nullptr};

// The value at a pointer such as "/org/name" when every step is an object
// member; none otherwise.
const Json* at_path(const Json& root, std::string_view pointer) {
  const Json* cur = &root;
  // Starts behind the leading "/". For "/org/name" the steps are "org" and then "name"; a step
  // into an array or a plain value ends the search with none.
  size_t i = 1;
  while (i <= pointer.size()) {
    size_t next = pointer.find('/', i);
    std::string key(pointer.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return cur;
}

// An empty string is still a text here, so callers that need content test for it themselves.
std::optional<std::string> text_at(const Json& root, std::string_view pointer) {
  const Json* v = at_path(root, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The order of the pointers is their priority. A member of another type is passed over, but an
// empty text ends the search. The result is JSON null when no pointer leads to a text.
Json first_text(const Json& root, std::initializer_list<std::string_view> pointers) {
  for (auto p : pointers)
    if (auto t = text_at(root, p)) return *t;
  return nullptr;
}

// Only a real JSON boolean counts; the text "true" or the number 1 gives the fallback. Callers
// pass null as the fallback where "not told" must stay apart from false.
Json bool_or(const Json& root, std::string_view pointer, Json fallback) {
  const Json* v = at_path(root, pointer);
  return v && v->is_boolean() ? *v : fallback;
}

// Control characters dropped, at most n characters, then trimmed.
std::string clip_trimmed(std::string_view s, size_t n) {
  // The cut comes before the trim, so a space left at the cut end goes too and the result may be
  // shorter than n.
  return std::string(text::trim(text::first_chars(text::without_controls(s), n)));
}

using Human = std::vector<std::pair<std::string, std::string>>;

const std::string* human_value(const Human& h, std::string_view label) {
  for (const auto& [k, v] : h)
    if (k == label) return &v;
  return nullptr;
}

std::string upper_first(const std::string& s) { return text::unicode_upper_first(s); }

// The JSON plan wins unless it is empty or "none". Otherwise the human "Plan" line is used up to
// its first middle dot, so "Team · 5 seats" gives "Team". Only the JSON value has its first letter
// raised.
Json plan_name(const Json& a, const Human& h) {
  if (auto p = text_at(a, "/plan"); p && !p->empty() && *p != "none") return upper_first(*p);
  if (const auto* line = human_value(h, "Plan")) {
    std::string_view v = *line;
    if (size_t dot = v.find(kMiddleDot); dot != std::string_view::npos) v = v.substr(0, dot);
    v = text::trim(v);
    if (!v.empty()) return std::string(v);
  }
  return nullptr;
}

Json rights_of(const Json& a, const Human& h) {
  Json out = Json::array();
  // An array in the JSON answer is final even when it is empty; the human line is asked only when
  // there is no such array.
  if (auto it = a.find("rights"); it != a.end() && it->is_array()) {
    for (const auto& r : *it)
      if (r.is_string()) out.push_back(r);
    return out;
  }
  if (const auto* line = human_value(h, "Rights")) {
    std::string_view v = *line;
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      auto piece = text::trim(
          v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // A piece with a space inside is a phrase and not the name of a right, so "read, write, none
      // yet" gives just "read" and "write".
      if (!piece.empty() && piece.find(' ') == std::string_view::npos) out.push_back(std::string(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Null unless a policy sets the value to exactly false. The result then names the level that set
// it, or "org" when the level is missing or not a text.
Json metrics_rule_off(const Json& a) {
  const Json* policy = at_path(a, "/metrics_v2/sharing/policy");
  if (!policy || !policy->is_object()) return nullptr;
  auto v = policy->find("value");
  if (v == policy->end() || *v != Json(false)) return nullptr;
  auto level = policy->find("level");
  return level != policy->end() && level->is_string() ? *level : Json("org");
}

// "app → team (shared)" gives name "app", shared, vault "team". Any other text after the arrow
// becomes the note and leaves the project unshared, as does "(shared)" with no vault name before
// it. Without an arrow the whole line is the name and the note is empty.
Json project_of(const Human& h) {
  const auto* line = human_value(h, "Project");
  if (!line) return nullptr;
  std::string_view v = *line;
  std::string name, note;
  size_t arrow = v.find(kArrow);
  if (arrow == std::string_view::npos) {
    name = std::string(text::trim(v));
  } else {
    name = std::string(text::trim(v.substr(0, arrow)));
    std::string_view rest = text::trim(v.substr(arrow + kArrow.size()));
    constexpr std::string_view kShared = "(shared)";
    if (rest.size() >= kShared.size() && rest.ends_with(kShared)) {
      auto vault = text::trim(rest.substr(0, rest.size() - kShared.size()));
      if (!vault.empty()) return Json{{"name", name}, {"shared", true}, {"vault", std::string(vault)}};
    }
    note = std::string(rest);
  }
  return Json{{"name", name},
              {"shared", false},
              {"vault", nullptr},
              {"waiting", note.find("waiting for your yes") != std::string::npos},
              {"note", note}};
}

// Null in a Json member means that the tool did not tell. The flags differ: offered says that the
// answer had a team_stop member at all, waiting that no state has been fetched yet, unknown that
// the state cannot be relied on.
struct TeamStop {
  Json stop = nullptr, released = nullptr, may_stop = nullptr, may_release = nullptr;
  bool unknown = false, waiting = false, offered = false;
};

// Reads the answer as json::parse does and notes whether the last number
// at team_stop.age_s that the library kept as floating point was written as
// plain digits (a whole number too large for 64 bits), not with a fraction
// or an exponent.
class AnswerReader : public json::ValueBuilder {
 public:
  bool start_object(std::size_t size) override {
    // One entry is pushed for each open object or array and popped at its end, so the size of
    // keys_ is the current depth. The new entry holds no key until key() fills it.
    keys_.emplace_back();
    return ValueBuilder::start_object(size);
  }
  bool start_array(std::size_t size) override {
    keys_.emplace_back(std::nullopt);
    return ValueBuilder::start_array(size);
  }
  bool end_object() override {
    keys_.pop_back();
    return ValueBuilder::end_object();
  }
  bool end_array() override {
    keys_.pop_back();
    return ValueBuilder::end_array();
  }
  bool key(string_t& k) override {
    // Copied before the base class gets k, which it receives by a reference it could change.
    keys_.back() = k;
    return ValueBuilder::key(k);
  }
  bool number_float(number_float_t n, const string_t& text) override {
    // Exactly two open levels with these keys, so an age_s deeper down or inside an array is not
    // taken. 99999999999999999999 sets the flag; 1e30 and 1000.5 clear it.
    if (keys_.size() == 2 && keys_[0] == "team_stop" && keys_[1] == "age_s")
      age_digits = text.find_first_not_of("0123456789") == std::string::npos;
    return ValueBuilder::number_float(n, text);
  }

  bool age_digits = false;

 private:
  // The key that came last in each open object; none for an array.
  std::vector<std::optional<std::string>> keys_{};
};

// Sorts the team_stop member into stopped, released or unknown. An object that does not say active
// = false counts as a stop even from a stale cache, while "not stopped" is believed only from a
// fresh cache at most 900 seconds old. So active = false with age 900 is a release, and with age
// 901 it is unknown.
TeamStop team_stop_of(const Json& a, bool age_written_as_digits) {
  TeamStop t;
  auto it = a.find("team_stop");
  t.offered = it != a.end();
  if (!t.offered) return t;
  const Json& ts = *it;
  const bool is_null = ts.is_null();
  const bool is_obj = ts.is_object();
  auto member = [&](const char* k) -> const Json* {
    if (!is_obj) return nullptr;
    auto m = ts.find(k);
    return m == ts.end() ? nullptr : &*m;
  };
  const Json* cache = member("cache");
  const bool missing = cache && *cache == Json("missing");
  const bool fresh = cache && *cache == Json("fresh");
  const Json* active = member("active");
  const bool inactive = active && *active == Json(false);
  const Json* age = member("age_s");
  // An age too large for 64 bits is read as a floating point value; written
  // as plain digits it is still an integer past 900.
  auto past_64_bits = [&](const Json& v) {
    auto digits = json::whole_past_64_bits(v);
    // A minus sign is ruled out because a hugely negative age is not an old one.
    return age_written_as_digits && digits && !digits->starts_with('-');
  };
  // A missing age_s does not count as old; the cache member alone then decides.
  const bool old = age && ((non_negative_integer(*age) && *non_negative_integer(*age) > 900) || past_64_bits(*age));
  t.waiting = is_null || missing;
  if (is_null || missing) t.unknown = true;
  else if (!is_obj || !inactive) t.unknown = false;
  else t.unknown = !fresh || old;

  if (is_obj && !inactive && !t.unknown) {
    Json stop = Json::object();
    auto clipped = [&](const char* k, size_t n) -> Json {
      const Json* v = member(k);
      if (!v || !v->is_string()) return nullptr;
      std::string c = clip_trimmed(v->get<std::string>(), n);
      return c.empty() ? Json(nullptr) : Json(c);
    };
    stop["since"] = clipped("since", 200);
    Json by = clipped("by", 200);
    // "by" may be a plain text or an object with a display_name; the object is tried only when the
    // plain text gave nothing.
    if (by.is_null())
      if (const Json* b = member("by"); b && b->is_object())
        if (auto dn = b->find("display_name"); dn != b->end() && dn->is_string())
          by = clip_trimmed(dn->get<std::string>(), 200);
    stop["by"] = by;
    stop["reason"] = clipped("reason", 500);
    const Json* gen = member("generation");
    stop["generation"] = gen && non_negative_integer(*gen) ? Json(*non_negative_integer(*gen)) : Json(nullptr);
    t.stop = std::move(stop);
  }
  // The generation is reported as released only under the conditions that make "not stopped"
  // believable, so a stale answer never names one.
  if (const Json* gen = member("generation"); gen && non_negative_integer(*gen) && inactive && fresh && !old)
    t.released = *non_negative_integer(*gen);
  // The permissions are kept even when the stop state is too old to rely on; only an answer
  // without any state drops them.
  if (!is_null && !missing) {
    if (const Json* m = member("may_stop"); m && m->is_boolean()) t.may_stop = *m;
    if (const Json* m = member("may_release"); m && m->is_boolean()) t.may_release = *m;
  }
  return t;
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

Human human_status_values(std::string_view human) {
  Human out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : text::lines(human)) {
    if (line.empty()) continue;
    size_t i = 0;
    // An indented line belongs to the block above it and is no label of its own. The empty-line
    // test must come first, because this one reads the line's first character.
    if (text::is_unicode_space(text::next_code_point(line, i))) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto label = text::trim(line.substr(0, colon));
    // A brace before the colon marks a line of JSON, which must not be read as a label.
    if (label.empty() || label.size() > kMaxLabelBytes || label.find('{') != std::string_view::npos) continue;
    if (!seen.insert(label).second) continue;
    // Only the first colon splits, so "Last contact: 10:42" keeps "10:42". The value may be empty
    // and still takes the label.
    out.emplace_back(std::string(label), std::string(text::trim(line.substr(colon + 1))));
  }
  return out;
}

std::optional<std::string> cloud_origin(std::string_view address) {
  std::string a = text::ascii_lower(text::trim(address));
  size_t sep = a.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = a.substr(0, sep), rest = a.substr(sep + 3);
  // The path is cut off before the search for "@", so an "@" in a path or query is not mistaken
  // for the end of a user name. An authority of "me@Host:8443" leaves "host:8443".
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  if (scheme.empty() || host.empty()) return std::nullopt;
  return scheme + "://" + host;
}

std::optional<std::string> account_identity(const Json& answer) {
  if (!answer.is_object() || answer.value("connected", Json()) != Json(true)) return std::nullopt;
  // The fixed order of the parts keeps the identity the same for the same account. Within a part
  // the first source with a non-blank text wins, and a part without any is left out. With only an
  // instance and a user id the result has the form "i=…;u=…".
  static const std::pair<char, std::vector<std::string_view>> kParts[] = {
      {'i', {"/instance/id"}},
      {'o', {"/workspace/org_id", "/org/id", "/org_id"}},
      {'s', {"/org_slug", "/org/slug"}},
      {'u', {"/user/id", "/person/id"}},
  };
  std::string out;
  for (const auto& [letter, sources] : kParts) {
    for (auto src : sources) {
      auto t = text_at(answer, src);
      if (!t) continue;
      auto v = text::trim(*t);
      if (v.empty()) continue;
      if (!out.empty()) out += ';';
      out += *context::account_piece(std::string_view(&letter, 1), std::string(v));
      break;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void set_vault_cloud_lookup(VaultCloudLookup lookup) { g_vault_lookup.store(lookup); }

// Needs both a vault name and this status's cloud, and changes nothing without them or without a
// proof. Running it twice does no harm: a vault marked as foreign is set to null, so the second
// run stops at the first test.
void vault_step(Json& s) {
  if (!s.is_object()) return;
  auto vault = text_at(s, "/project/vault");
  auto cloud = text_at(s, "/cloud");
  if (!vault || !cloud) return;
  auto lookup = g_vault_lookup.load();
  if (!lookup) return;
  auto proven = lookup(*vault);
  if (!proven) return;
  Json& p = s["project"];
  p["cloud"] = *proven;
  // The vault's name moves to "foreign", and the sharing members are reset so that the project no
  // longer reads as shared in this account. The name was copied into a local above, so clearing
  // p["vault"] does not lose it.
  if (*proven != *cloud) {
    p["shared"] = false;
    p["vault"] = nullptr;
    p["waiting"] = false;
    p["foreign"] = *vault;
    p["note"] = "belongs to another account";
  }
}

Json build_cloud_status(std::string_view output) {
  size_t marker = output.find(kHumanMarker);
  std::string_view answer_part = output.substr(0, marker);
  std::string_view human_part = marker == std::string_view::npos ? "" : output.substr(marker + kHumanMarker.size());
  bool age_digits = false;
  // Parses through AnswerReader, since the finished JSON value no longer shows how a number was
  // written. Each parse sets age_digits anew from its own reader.
  auto answer = json_object_in_output(answer_part, [&](std::string_view text) -> std::expected<Json, std::string> {
    AnswerReader reader;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
    age_digits = reader.age_digits;
    if (!ok) return std::unexpected(std::move(reader.error));
    return std::move(reader.root);
  });
  if (!answer) {
    // Without a JSON object the tool's first non-blank line serves as the error, cut to 240
    // characters; the marker line is skipped, so output with nothing else gives "no answer".
    std::string error = "no answer";
    for (auto line : text::lines(output)) {
      auto t = text::trim(line);
      if (t.empty() || t.find(kHumanMarker) != std::string_view::npos) continue;
      error = text::first_chars(t, 240);
      break;
    }
    return Json{{"ok", false}, {"error", error}};
  }
  const Json& a = *answer;
  const Human h = human_status_values(human_part);
  auto human_or = [&](std::string_view label, std::initializer_list<std::string_view> pointers) -> Json {
    // A label that is present wins even with an empty value; the JSON is asked only when the label
    // is missing.
    if (const auto* v = human_value(h, label)) return *v;
    return first_text(a, pointers);
  };
  const Json url = first_text(a, {"/url"});
  const TeamStop ts = team_stop_of(a, age_digits);
  Json s = Json::object();
  // Says that an answer was read, not that the computer is connected; a disconnected status is ok
  // as well.
  s["ok"] = true;
  s["available"] = bool_or(a, "/available", false);
  s["connected"] = bool_or(a, "/connected", false);
  s["workspace"] = human_or("Workspace", {"/org/name"});
  s["org"] = first_text(a, {"/org/name"});
  s["person"] = first_text(a, {"/user/display_name", "/person/display_name"});
  s["person_email"] = first_text(a, {"/user/email", "/person/email"});
  s["instance"] = first_text(a, {"/instance/label"});
  s["instance_id"] = first_text(a, {"/instance/id"});
  auto id = account_identity(a);
  s["account"] = id ? Json(*id) : Json(nullptr);
  s["plan"] = plan_name(a, h);
  const auto* plan_line = human_value(h, "Plan");
  s["plan_line"] = plan_line ? Json(*plan_line) : Json(nullptr);
  s["rights"] = rights_of(a, h);
  s["last_contact"] = human_or("Last contact", {"/last_seen"});
  s["metrics_sharing"] = first_text(a, {"/metrics_v2/sharing/state"});
  s["metrics_team"] = bool_or(a, "/org_settings/metrics_upload", nullptr);
  s["metrics_rule_off"] = metrics_rule_off(a);
  s["web_url"] = first_text(a, {"/web_url", "/url"});
  // Taken from "/url" alone, while web_url prefers "/web_url": vault proofs are compared with this
  // origin.
  std::optional<std::string> origin = url.is_string() ? cloud_origin(url.get<std::string>()) : std::nullopt;
  s["cloud"] = origin ? Json(*origin) : Json(nullptr);
  s["cloud_url"] = url;
  s["team_stop"] = ts.stop;
  s["team_stop_released"] = ts.released;
  s["may_stop"] = ts.may_stop;
  s["may_release"] = ts.may_release;
  s["team_stop_unknown"] = ts.unknown;
  s["team_stop_waiting"] = ts.waiting;
  s["team_stop_offered"] = ts.offered;
  s["role"] = first_text(a, {"/role", "/org/role"});
  s["org_slug"] = first_text(a, {"/org_slug", "/org/slug"});
  s["company_admin"] = bool_or(a, "/company/admin", false);
  s["project"] = project_of(h);
  s["contract"] = first_text(a, {"/contract"});
  std::optional<Json> capture;
  if (const auto* gate = human_value(h, "Capture gate")) capture = vault_capture_summary(*gate);
  s["capture"] = capture ? *capture : Json(nullptr);
  s["checked_at"] = now_ms();
  vault_step(s);
  return s;
}

}  // namespace ondrel
