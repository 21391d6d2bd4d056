/*
 * Turns the bytes of a status file into a checked `Snapshot`, and a snapshot into its JSON form
 * and back. The text goes through stages: overflowing numbers are swapped for a plain float, the
 * value tree is built with infinities in their place, and a second pass over the same text looks
 * for repeated keys. The tree is then read field by field: a wrong kind in the main fields of the
 * status or a project rejects everything, while a bad queue, landed or claim item is just left
 * out. JSON handed back in takes the same route.
 */
#include "features/landing/landing_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/team_stop/landing.hpp"

namespace ondrel::landing {

namespace {

constexpr const char* kNotValid = "The Landing status is not valid.";
constexpr size_t kText = 200;
// This cap and kMaxClaims count items looked at, not items kept: 500 broken queue entries followed
// by a good one give an empty queue. kMaxUnits counts units kept.
constexpr size_t kMaxQueue = 500;
constexpr size_t kMaxClaims = 200;
constexpr size_t kMaxUnits = 64;

// Finds a key given twice in the objects whose keys must be unique: the top
// level, each project, each project's "today". Keys repeated inside queue,
// landed, claim or hotspot items are let through (the last one counts).
struct RepeatedKeys : json::SyntaxCheck {
  enum class Role { top, projects, project, today, other };
  struct Frame {
    Role role;
    bool object;
    // The key whose value comes next. It stays set while that value is open, which is how
    // child_role knows what an opening object or array belongs to.
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  bool repeated = false;

  // Works from the parent frame, so it must run before the new frame is pushed. For
  // {"projects":[{"today":{}}]} the roles are top, projects, project, today; a "projects" that
  // holds an object instead of an array gets `other`, and nothing below it is tracked.
  Role child_role(bool object) const {
    if (stack.empty()) return object ? Role::top : Role::other;
    const Frame& f = stack.back();
    if (f.object && f.role == Role::top && f.last_key == "projects" && !object) return Role::projects;
    if (!f.object && f.role == Role::projects && object) return Role::project;
    if (f.object && f.role == Role::project && f.last_key == "today" && object) return Role::today;
    return Role::other;
  }
  bool open(bool object) {
    stack.push_back({child_role(object), object, {}, {}});
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = stack.back();
    f.last_key = k;
    // The role test comes first, so keys of untracked objects are not even stored. The pass goes
    // on after a repeat; the caller looks at the flag at the end.
    if (f.role != Role::other && !f.keys.insert(k).second) repeated = true;
    return true;
  }
  bool end_object() override {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The JSON reader stops at a number too large for a 64-bit float. A status
// ignores keys it does not know and reads `seconds` as any float, so such a
// number must not spoil the whole file: before reading, each one is put in
// the text as a plain float, and the reading puts an infinity of its sign in
// its place.
struct Overflow {
  size_t number;  // its place among the text's numbers, counted from 0
  bool negative;
};

// Follows the JSON grammar for numbers, because tame_overflows and StatusBuilder must count the
// same tokens. "-0", "1.5e3" pass; "01", "1." and "+1" do not, and a text holding those fails in
// the reader anyway.
bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool overflows_double(std::string_view number) {
  // Past 308 digits or with an exponent; anything shorter fits.
  if (number.size() <= 308 && number.find_first_of("eE") == std::string_view::npos) return false;
  // strtod follows the process locale, where the decimal mark may be a comma, so the conversion
  // names the C locale. It is created once, on first use, and kept.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string z(number);
  // Both signs count: "1e400" and "-1e400" overflow. "1e-400" merely shrinks to zero and is left
  // as it is.
  return std::isinf(::strtod_l(z.c_str(), nullptr, c_locale));
}

// The text with every overflowing number replaced, or none when it has none.
std::optional<std::string> tame_overflows(std::string_view s, std::vector<Overflow>& found) {
  // For {"a":1,"b":-1e999} the result is {"a":1,"b":0.5} and `found` holds one item, number 1,
  // negative.
  std::string out;
  size_t copied = 0, numbers = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      // Strings are skipped whole, since digits inside them are not numbers of the document. A
      // backslash takes the next character with it, so an escaped quote does not end the string.
      // An unclosed string runs to the end and is left for the reader to reject.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && std::string_view("0123456789+-.eE").find(s[end]) != std::string_view::npos) ++end;
    std::string_view token = s.substr(i, end - i);
    if (is_json_number(token)) {
      if (overflows_double(token)) {
        out.append(s.substr(copied, i - copied));
        // The value itself never reaches the snapshot: StatusBuilder puts the infinity there by
        // the recorded place.
        out += "0.5";
        copied = end;
        found.push_back({numbers, c == '-'});
      }
      // Untouched numbers are counted too, because the builder counts each number it is given.
      ++numbers;
    }
    i = end;
  }
  if (found.empty()) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// Builds the value, with an infinity for each number tame_overflows replaced.
struct StatusBuilder : json::ValueBuilder {
  const std::vector<Overflow>& overflows;
  size_t numbers = 0, next = 0;
  explicit StatusBuilder(const std::vector<Overflow>& o) : overflows(o) {}
  // True when the number that comes now was replaced; `inf` is its value.
  bool replaced(double& inf) {
    // Must run exactly once per number read, or the places shift and the wrong value becomes
    // infinite. `overflows` is in rising order, so the single cursor `next` is enough.
    size_t at = numbers++;
    if (next == overflows.size() || overflows[next].number != at) return false;
    inf = overflows[next++].negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  bool number_integer(number_integer_t n) override {
    double inf;
    return replaced(inf) ? ValueBuilder::number_float(inf, {}) : ValueBuilder::number_integer(n);
  }
  bool number_unsigned(number_unsigned_t n) override {
    double inf;
    return replaced(inf) ? ValueBuilder::number_float(inf, {}) : ValueBuilder::number_unsigned(n);
  }
  bool number_float(number_float_t n, const string_t& text) override {
    double inf;
    return replaced(inf) ? ValueBuilder::number_float(inf, text) : ValueBuilder::number_float(n, text);
  }
};

// A value that is no object gives null instead of an error, so the item readers below can be
// called on whatever a list contains.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Only the unsigned kind counts: -1 and 3.0 both give none.
std::optional<uint64_t> unsigned_of(const Json* v) {
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  return std::nullopt;
}

// A cut text, none when empty, absent or not a string.
std::optional<std::string> opt_text(const Json& o, const char* key, size_t n = kText) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = clip_text(v->get_ref<const std::string&>(), n);
  if (t.empty()) return std::nullopt;
  return t;
}

// A string field of a record: absent gives "", another kind is a fault.
bool record_text(const Json& o, const char* key, std::string& out) {
  const Json* v = member(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = clip_text(v->get_ref<const std::string&>(), kText);
  return true;
}

// When the key is absent `out` is left alone, so the caller's null pointer goes on meaning "no
// list".
bool record_array(const Json& o, const char* key, const Json*& out) {
  const Json* v = member(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  out = v;
  return true;
}

bool is_hex_sha(std::string_view s) {
  if (s.size() < 7 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Number and state decide whether the entry exists; a fault in another field costs just that
// field. A malformed head_sha, for example, leaves an entry without one.
std::optional<Entry> entry_from_value(const Json& e) {
  auto number = unsigned_of(member(e, "number"));
  if (!number) return std::nullopt;
  const Json* st = member(e, "state");
  if (!st || !st->is_string()) return std::nullopt;
  auto state = land_state_from(st->get_ref<const std::string&>());
  if (!state) return std::nullopt;
  Entry out;
  out.number = *number;
  out.state = *state;
  out.title = opt_text(e, "title").value_or("");
  out.reason = opt_text(e, "reason");
  out.since = opt_text(e, "since");
  out.position = unsigned_of(member(e, "position"));
  // "source_branch" is read only when there is no "branch" key at all. A "branch" that is empty or
  // of another kind gives none and does not fall back.
  out.branch = member(e, "branch") ? opt_text(e, "branch") : opt_text(e, "source_branch");
  out.held = opt_text(e, "held");
  if (const Json* h = member(e, "head_sha"); h && h->is_string() && is_hex_sha(h->get_ref<const std::string&>()))
    out.head_sha = h->get<std::string>();
  if (const Json* u = member(e, "web_url"); u && u->is_string() && is_plain_https_url(u->get_ref<const std::string&>()))
    out.web_url = u->get<std::string>();
  return out;
}

std::optional<Landed> landed_from_value(const Json& e) {
  auto number = unsigned_of(member(e, "number"));
  if (!number) return std::nullopt;
  Landed l;
  l.number = *number;
  l.at = opt_text(e, "at");
  // An overflowing number arrives here as an infinity and is dropped, which keeps the promise that
  // `seconds` is finite.
  if (const Json* s = member(e, "seconds"); s && s->is_number() && std::isfinite(s->get<double>()))
    l.seconds = s->get<double>();
  return l;
}

std::vector<std::string> claim_units(const Json& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (out.size() >= kMaxUnits) break;
    if (!v.is_string()) continue;
    std::string t = clip_text(v.get_ref<const std::string&>(), 300);
    // Compared after the cut, so two long units that agree in what was kept become one.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<Claim> claim_from_value(const Json& e) {
  const Json* kind = member(e, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k != "conflict" && k != "trunk_conflict") return std::nullopt;
  auto a = unsigned_of(member(e, "a"));
  if (!a) return std::nullopt;
  Claim c;
  c.a = *a;
  c.trunk = k == "trunk_conflict";
  // A `b` equal to `a` counts as absent. So a "conflict" with a 7 and b 7 is dropped below, while
  // a "trunk_conflict" with the same numbers stays, without b.
  if (auto b = unsigned_of(member(e, "b")); b && *b != *a) c.b = b;
  if (!c.trunk && !c.b) return std::nullopt;
  if (const Json* u = member(e, "units"); u && u->is_array()) c.units = claim_units(*u);
  return c;
}

std::expected<Project, std::string> project_from_raw(const Json& p) {
  if (!p.is_object()) return std::unexpected(kNotValid);
  Project out;
  const Json *queue = nullptr, *landed = nullptr, *claims = nullptr, *hotspots = nullptr;
  if (!record_text(p, "name", out.name) || !record_text(p, "forge", out.forge) ||
      !record_text(p, "target_branch", out.target_branch) || !record_text(p, "trunk_state", out.trunk_state) ||
      !record_array(p, "queue", queue) || !record_array(p, "last_landed", landed) ||
      !record_array(p, "claims", claims) || !record_array(p, "hotspots", hotspots))
    return std::unexpected(kNotValid);
  // A null "today" is the same as none and leaves the counters at 0, but a counter that is present
  // must be an unsigned number: "landed": -1 rejects the whole status.
  if (const Json* t = member(p, "today"); t && !t->is_null()) {
    if (!t->is_object()) return std::unexpected(kNotValid);
    for (auto [key, slot] : {std::pair{"landed", &out.today.landed}, std::pair{"refused", &out.today.refused},
                             std::pair{"reverted", &out.today.reverted}}) {
      const Json* v = member(*t, key);
      if (!v) continue;
      if (!v->is_number_unsigned()) return std::unexpected(kNotValid);
      *slot = v->get<uint64_t>();
    }
  }
  if (queue) {
    size_t looked = 0;
    for (const auto& e : *queue) {
      if (looked++ == kMaxQueue) break;
      if (auto entry = entry_from_value(e)) out.queue.push_back(std::move(*entry));
    }
    std::stable_sort(out.queue.begin(), out.queue.end(), [](const Entry& x, const Entry& y) {
      uint64_t px = x.position.value_or(UINT64_MAX), py = y.position.value_or(UINT64_MAX);
      // Presence is compared before the value, so an entry with the largest possible position
      // still comes before one that has none. Positions 2, none, 1 end up as 1, 2, none; equal
      // positions go by number.
      bool nx = !x.position, ny = !y.position;
      if (nx != ny) return ny;
      if (px != py) return px < py;
      return x.number < y.number;
    });
  }
  if (landed)
    for (const auto& e : *landed)
      if (auto l = landed_from_value(e)) out.landed.push_back(std::move(*l));
  if (claims) {
    size_t looked = 0;
    for (const auto& e : *claims) {
      if (looked++ == kMaxClaims) break;
      if (auto c = claim_from_value(e)) out.claims.push_back(std::move(*c));
    }
  }
  if (hotspots) out.hotspots = hotspot_hints::project_hotspots(*hotspots);
  return out;
}

}  // namespace

std::string_view land_state_name(LandState s) {
  switch (s) {
    case LandState::waiting: return "waiting";
    case LandState::checking: return "checking";
    case LandState::landing: return "landing";
    case LandState::landed: return "landed";
    case LandState::refused: return "refused";
    case LandState::reverted: return "reverted";
  }
  return "waiting";
}

// Searches through land_state_name, so both directions use one set of words. The match is exact,
// and a new state has to be added to this list too or it is never recognised.
std::optional<LandState> land_state_from(std::string_view name) {
  for (auto s : {LandState::waiting, LandState::checking, LandState::landing, LandState::landed, LandState::refused,
                 LandState::reverted})
    if (land_state_name(s) == name) return s;
  return std::nullopt;
}

std::expected<Snapshot, std::string> parse_landing_status(std::string_view bytes) {
  if (bytes.size() > kStatusCap) return std::unexpected("The Landing status is too large to read.");
  // The JSON reader passes over a leading byte-order mark; the file is one
  // JSON document and nothing else.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(kNotValid);
  std::vector<Overflow> overflows;
  std::optional<std::string> tamed = tame_overflows(bytes, overflows);
  std::string_view text = tamed ? std::string_view(*tamed) : bytes;
  StatusBuilder builder(overflows);
  // The builder is given the tamed text together with the places found in it; the two belong
  // together. A document whose root is an array or a bare value ends here.
  if (!Json::sax_parse(text.begin(), text.end(), &builder) || !builder.root.is_object())
    return std::unexpected(kNotValid);
  RepeatedKeys keys;
  if (!Json::sax_parse(text, &keys) || keys.repeated) return std::unexpected(kNotValid);
  const Json& raw = builder.root;
  const Json* v = member(raw, "v");
  // An overflowing "v" has become an infinity by now, so it fails as not valid and not as an
  // unknown version.
  if (!v || !v->is_number_unsigned()) return std::unexpected(kNotValid);
  Snapshot snap;
  const Json* projects = nullptr;
  if (!record_text(raw, "generated_at", snap.generated_at) || !record_text(raw, "mode", snap.mode) ||
      !record_array(raw, "projects", projects))
    return std::unexpected(kNotValid);
  if (projects)
    for (const auto& p : *projects) {
      auto project = TRY(project_from_raw(p));
      snap.projects.push_back(std::move(project));
    }
  // Checked after the fields and projects were read: a version 2 file of the same shape gets the
  // update sentence, one whose shape does not fit gets the general one.
  if (v->get<uint64_t>() != 1)
    return std::unexpected("The Landing status has version " + std::to_string(v->get<uint64_t>()) +
                           ", this app reads version 1: update Ondrel Code.");
  if (const Json* f = member(raw, "frozen"); f && f->is_object()) {
    Frozen fr;
    fr.since = opt_text(*f, "since");
    if (const Json* s = member(*f, "source"); s && s->is_string() && s->get_ref<const std::string&>() == "cloud")
      fr.source = "cloud";
    fr.reason = opt_text(*f, "reason");
    fr.generation = unsigned_of(member(*f, "generation"));
    snap.frozen = std::move(fr);
  }
  return snap;
}

std::expected<Snapshot, std::string> snapshot_from_value(const Json& value) {
  Json copy = value;
  if (copy.is_object()) {
    // The literal is stored as a signed integer, which the parser would not take as a version.
    // Writing the copy out and reading it again makes it unsigned.
    copy["v"] = 1;
    if (auto it = copy.find("projects"); it != copy.end() && it->is_array())
      for (auto& p : *it) {
        if (!p.is_object()) continue;
        if (auto l = p.find("landed"); l != p.end()) {
          // The page's form says "landed" where the file says "last_landed". The value is moved
          // out before the erase, because the erase ends the life of what `l` points to.
          Json moved = std::move(*l);
          p.erase("landed");
          p["last_landed"] = std::move(moved);
        }
      }
  }
  return parse_landing_status(json::dump(copy));
}

hotspot_hints::LandingSnapshot hints_snapshot(const Snapshot& snapshot) {
  hotspot_hints::LandingSnapshot out;
  for (const auto& p : snapshot.projects) {
    hotspot_hints::LandingProject lp{p.name, p.forge, {}, p.claims, p.hotspots};
    for (const auto& e : p.queue) lp.queue.push_back({e.number, e.title});
    out.projects.push_back(std::move(lp));
  }
  return out;
}

Json serialize_snapshot(const Snapshot& s) { return write_record(s); }

// Control characters are dropped without using up the count: "a\nbcd" cut to 3 gives "abc".
// Trimming comes last, so the result can be shorter than n. Whole code points are copied, so a cut
// never splits one.
std::string clip_text(std::string_view s, size_t n) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < n;) {
    size_t start = i;
    char32_t cp = text::next_code_point(s, i);
    if (text::is_control(cp)) continue;
    kept.append(s.substr(start, i - start));
    ++count;
  }
  return std::string(text::trim(kept));
}

bool is_plain_https_url(std::string_view t) {
  if (!t.starts_with("https://") || t.size() <= 8 || t.size() > 2048) return false;
  if (text::has_space_or_control(t)) return false;
  std::string_view rest = t.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  // lstat does not follow a link, so a link fails the test for a regular file. The mask 022 is
  // write access for group and others.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
  // The folder matters as well, since whoever may write to it can replace the file. A bare file
  // name has no parent part and is refused.
  if (!path.has_parent_path()) return false;
  struct stat dir{};
  if (::lstat(path.parent_path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != 0 || (dir.st_mode & 022))
    return false;
  return true;
}

std::optional<std::filesystem::path> local_status_path() { return landing_status_path(app_data_dir(), landing_home()); }

}  // namespace ondrel::landing
