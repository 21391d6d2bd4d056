#include "features/hotspot_hints/hotspots.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"

namespace ondrel::hotspot_hints {

using text::first_chars;
using text::is_unicode_space;
using text::next_code_point;
using text::trim;

namespace {

constexpr size_t kMaxWorks = 200;
constexpr size_t kMaxFiles = 400;
constexpr size_t kMaxPath = 300;
constexpr size_t kMaxText = 20000;
constexpr size_t kMaxSpots = 64;
constexpr size_t kMaxHints = 200;
constexpr size_t kMaxClaims = 200;

std::mutex g_snapshot_mu;
std::shared_ptr<const LandingSnapshot> g_snapshot;

std::string clip(std::string_view s, size_t n) { return std::string(trim(first_chars(s, n))); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
bool is_sep(char c) { return c == '/' || c == '\\'; }

// "/x", "\x" or a drive form such as "C:/x".
bool is_absolute(std::string_view p) {
  if (!p.empty() && is_sep(p[0])) return true;
  return p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_sep(p[2]);
}

bool has_parent_part(std::string_view p) {
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || is_sep(p[i])) {
      if (p.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::string_view file_part(std::string_view unit) { return unit.substr(0, unit.find('#')); }

std::string_view last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> whole_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  auto n = json::read_integer<uint64_t>(*it);
  return n ? std::optional<uint64_t>(*n) : std::nullopt;
}

bool is_token_break(char32_t c) {
  switch (c) {
    case '"': case '\'': case '`': case ',': case ';': case '(': case ')': case '[':
    case ']': case '{': case '}': case '<': case '>': case '|':
      return true;
    default:
      return is_unicode_space(c);
  }
}

// The path a token names, if any (a part of the token).
std::optional<std::string_view> path_candidate(std::string_view t) {
  while (!t.empty() && (t.front() == '!' || t.front() == '*' || t.front() == ':')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '!' || t.back() == '*' || t.back() == '.' || t.back() == ':' || t.back() == '?'))
    t.remove_suffix(1);
  t = t.substr(0, t.find(':'));
  if (t.starts_with("./")) t.remove_prefix(2);
  if (t.starts_with("http") || t.size() > kMaxPath) return std::nullopt;
  auto dot = t.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = t.substr(dot + 1);
  if (ext.empty() || ext.size() > 6) return std::nullopt;
  bool letter = false;
  for (char c : ext) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return std::nullopt;
    letter = letter || is_ascii_letter(c);
  }
  if (!letter) return std::nullopt;
  for (char c : t)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '@')
      return std::nullopt;
  return t;
}

void add_names(std::string_view t, std::set<std::string>& names) {
  size_t i = 0;
  while (i < t.size()) {
    if (!is_ident(t[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < t.size() && is_ident(t[i])) ++i;
    if (i - start >= 3 && !is_ascii_digit(t[start])) names.emplace(t.substr(start, i - start));
  }
}

// Calls `take` with each token of the text, cut at white space and at the
// quoting and bracket characters.
template <class F>
void for_each_token(std::string_view text, F&& take) {
  size_t i = 0, start = 0;
  while (i < text.size()) {
    size_t at = i;
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      c = next_code_point(text, i);
    }
    if (is_token_break(c)) {
      if (at > start) take(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) take(text.substr(start));
}

const char* pattern_reason(std::string_view pattern) {
  static constexpr std::pair<std::string_view, const char*> kReasons[] = {
      {"registry_list", "it is a list that many requests add to"},
      {"keyed_map", "it is a map that many requests add entries to"},
      {"config_keys", "it is a settings file that many requests add to"},
      {"ci_pipeline", "it is the build pipeline, which many requests change"},
      {"wiring", "it wires features together, so many requests change it"},
      {"central_function", "it holds a function that many requests change"},
      {"barrel", "it lists modules, and many requests add to it"},
      {"manifest", "it is a package manifest that many requests change"},
      {"route_table", "it is a route table that many requests add to"},
      {"i18n", "it is a text catalog that many requests add to"},
      {"changelog", "every request adds a line to it"},
      {"generated", "it is generated, so parallel requests collide in it"},
      {"migrations", "many requests add migrations here"},
  };
  for (const auto& [name, reason] : kReasons)
    if (name == pattern) return reason;
  return nullptr;
}

std::optional<Claim> read_claim(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto kind = text_member(e, "kind");
  if (!kind || (*kind != "conflict" && *kind != "trunk_conflict")) return std::nullopt;
  auto a = whole_member(e, "a");
  if (!a) return std::nullopt;
  Claim c;
  c.a = *a;
  c.trunk = *kind == "trunk_conflict";
  auto b = whole_member(e, "b");
  if (b && *b != *a) c.b = b;
  if (!c.trunk && !c.b) return std::nullopt;
  if (auto u = e.find("units"); u != e.end() && u->is_array())
    for (const auto& unit : *u)
      if (unit.is_string()) c.units.push_back(unit.get<std::string>());
  return c;
}

}  // namespace

void set_landing_snapshot(std::shared_ptr<const LandingSnapshot> snapshot) {
  std::lock_guard lk(g_snapshot_mu);
  g_snapshot = std::move(snapshot);
}

std::shared_ptr<const LandingSnapshot> latest_landing_snapshot() {
  std::lock_guard lk(g_snapshot_mu);
  return g_snapshot;
}

LandingSnapshot landing_snapshot_from_status(const Json& status) {
  LandingSnapshot snap;
  if (!status.is_object() || !status.contains("projects") || !status["projects"].is_array()) return snap;
  for (const auto& p : status["projects"]) {
    if (!p.is_object()) continue;
    LandingProject proj;
    proj.name = text_member(p, "name").value_or("");
    proj.forge = text_member(p, "forge").value_or("");
    if (auto q = p.find("queue"); q != p.end() && q->is_array())
      for (const auto& e : *q) {
        if (!e.is_object()) continue;
        if (auto n = whole_member(e, "number")) proj.queue.push_back({*n, text_member(e, "title").value_or("")});
      }
    if (auto c = p.find("claims"); c != p.end() && c->is_array())
      for (const auto& e : *c) {
        if (proj.claims.size() >= kMaxClaims) break;
        if (auto claim = read_claim(e)) proj.claims.push_back(std::move(*claim));
      }
    if (auto h = p.find("hotspots"); h != p.end()) proj.hotspots = project_hotspots(*h);
    snap.projects.push_back(std::move(proj));
  }
  return snap;
}

std::optional<Hotspot> read_hotspot(const Json& e) {
  Hotspot h;
  if (e.is_object()) {
    for (const char* key : {"tip_path", "path"}) {
      if (auto t = text_member(e, key)) {
        h.file = clip(*t, kMaxPath);
        if (!h.file.empty()) break;
      }
    }
    if (h.file.empty()) return std::nullopt;
    std::string key = text_member(e, "key").transform([](const std::string& k) { return clip(k, kMaxPath); }).value_or("");
    if (!key.empty() && key != "*" && text_member(e, "level") != std::optional<std::string>("file")) {
      h.unit = clip(h.file + "#" + key, kMaxPath);
      h.whole = false;
    } else {
      h.unit = h.file;
    }
    if (auto p = text_member(e, "pattern")) {
      std::string pattern = clip(*p, 40);
      if (!pattern.empty()) h.pattern = pattern;
    }
    h.writes = whole_member(e, "writes");
  } else if (e.is_string()) {
    h.unit = clip(e.get<std::string>(), kMaxPath);
    if (h.unit.empty()) return std::nullopt;
    auto hash = h.unit.find('#');
    h.file = h.unit.substr(0, hash);
    h.whole = hash == std::string::npos || hash + 1 == h.unit.size();
  } else {
    return std::nullopt;
  }
  if (is_absolute(h.file) || has_parent_part(h.file)) return std::nullopt;
  return h;
}

std::vector<Hotspot> project_hotspots(const Json& elements) {
  std::vector<Hotspot> out;
  if (!elements.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& e : elements) {
    if (out.size() >= kMaxSpots) break;
    auto h = read_hotspot(e);
    if (!h || !seen.insert(h->unit).second) continue;
    out.push_back(std::move(*h));
  }
  return out;
}

std::map<uint64_t, std::set<std::string>> hotspot_units(const std::vector<Claim>& claims) {
  std::map<uint64_t, std::set<std::string>> out;
  for (const auto& c : claims) {
    out[c.a].insert(c.units.begin(), c.units.end());
    if (!c.trunk && c.b && *c.b != c.a) out[*c.b].insert(c.units.begin(), c.units.end());
  }
  return out;
}

Mentions hotspot_scan(std::string_view text) {
  Mentions m;
  for_each_token(text, [&](std::string_view token) {
    if (auto p = path_candidate(token)) m.paths.emplace(*p);
    add_names(token, m.names);
  });
  return m;
}

std::string symbol_kind_label(std::string_view unit) {
  auto hash = unit.find('#');
  if (hash == std::string_view::npos) return std::string(unit);
  std::string_view file = unit.substr(0, hash), rest = unit.substr(hash + 1);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::string(file);
  std::string_view kind = rest.substr(0, colon), tail = rest.substr(colon + 1);
  auto last = tail.rfind(':');
  std::string_view name = last == std::string_view::npos ? tail : tail.substr(last + 1);
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"fn", "function"}, {"md", "section"},  {"mod", "module"},   {"var", "variable"}, {"let", "variable"},
      {"json", "key"},    {"yaml", "key"},    {"toml", "key"},     {"html", "element"}, {"stmt", "statement"},
      {"const", "constant"}};
  std::string_view label = kind;
  for (const auto& [k, l] : kLabels)
    if (k == kind) label = l;
  return std::string(file) + " (" + std::string(label) + " " + std::string(name) + ")";
}

std::string hint_reason(const std::vector<const Hotspot*>& spots, const Json& with) {
  if (spots.empty()) {
    if (with.size() == 1) return "open request " + with[0]["ref"].get<std::string>() + " changes it too";
    return std::to_string(with.size()) + " open requests change it too";
  }
  const char* reason = nullptr;
  uint64_t n = 0;
  for (const auto* h : spots) {
    if (!reason && h->pattern) reason = pattern_reason(*h->pattern);
    if (h->writes) n = std::max(n, *h->writes);
  }
  std::string text = reason ? reason : "many requests change it";
  if (n >= 2) text += " (changed " + std::to_string(n) + " times)";
  return text;
}

std::string hint_suggestion(const std::vector<const Hotspot*>& spots, const Json& with) {
  if (!with.empty()) {
    std::string refs;
    for (size_t i = 0; i < with.size(); ++i) {
      if (i > 0) refs += i + 1 == with.size() ? " and " : ", ";
      refs += with[i]["ref"].get<std::string>();
    }
    return "Coordinate with " + refs + ", or let it land first.";
  }
  for (const auto* h : spots)
    if (h->pattern == std::optional<std::string>("generated"))
      return "Do not edit it by hand: regenerate it after the merge.";
  return "Land small: keep the change to this file short and land it soon.";
}

Json other_request_ref(const LandingProject& project, uint64_t number) {
  Json title = nullptr;
  for (const auto& e : project.queue)
    if (e.number == number) {
      if (!e.title.empty()) title = e.title;
      break;
    }
  return Json{{"number", number},
              {"title", title},
              {"ref", (project.forge == "gitlab" ? "!" : "#") + std::to_string(number)}};
}

namespace {

HotHint assemble_hint(const LandingProject& project, const std::string& file, const std::vector<const Hotspot*>& spots,
                      Json with) {
  Json units = Json::array();
  uint64_t writes = 0;
  for (const auto* h : spots) {
    if (!h->whole) units.push_back(symbol_kind_label(h->unit));
    if (h->writes) writes = std::max(writes, *h->writes);
  }
  HotHint hint;
  std::string why = hint_reason(spots, with), suggestion = hint_suggestion(spots, with);
  hint.value = Json{{"project", project.name}, {"file", file},          {"units", std::move(units)},
                    {"why", std::move(why)},   {"suggestion", std::move(suggestion)}, {"with", std::move(with)}};
  hint.writes = writes;
  return hint;
}

// What every work of one call needs of a project, worked out once.
struct ProjectIndex {
  const LandingProject* project = nullptr;
  // Request number to the files of the units it shares in recorded conflicts.
  std::map<uint64_t, std::set<std::string, std::less<>>> claimed_files;
  std::set<std::string, std::less<>> hot;
  // A hot file's last part: how many hot files end in it, and the first.
  std::map<std::string_view, std::pair<size_t, const std::string*>, std::less<>> by_last;
  std::map<uint64_t, Json> others;

  explicit ProjectIndex(const LandingProject& p) : project(&p) {
    for (const auto& [number, units] : hotspot_units(p.claims))
      for (const auto& u : units) claimed_files[number].emplace(file_part(u));
    for (const auto& h : p.hotspots) hot.insert(h.file);
    for (const auto& c : p.claims)
      for (const auto& u : c.units) hot.emplace(file_part(u));
    for (const auto& f : hot) {
      auto& slot = by_last[last_part(f)];
      if (slot.first++ == 0) slot.second = &f;
    }
  }
  const Json& other(uint64_t number) {
    auto it = others.find(number);
    if (it == others.end()) it = others.emplace(number, other_request_ref(*project, number)).first;
    return it->second;
  }
};

const LandingProject* find_project(const LandingSnapshot& snapshot, const Json& work) {
  if (!work.is_object()) return nullptr;
  auto name = text_member(work, "project");
  if (!name) return nullptr;
  std::string_view wanted = trim(*name);
  if (wanted.empty()) return nullptr;
  for (const auto& p : snapshot.projects)
    if (p.name == wanted) return &p;
  return nullptr;
}

Json hints_for(ProjectIndex& idx, const Json& work) {
  const LandingProject& project = *idx.project;
  const std::optional<uint64_t> own = whole_member(work, "number");

  std::set<std::string, std::less<>> files;
  if (auto f = work.find("files"); f != work.end() && f->is_array()) {
    size_t seen = 0;
    for (const auto& e : *f) {
      if (seen++ >= kMaxFiles) break;
      if (!e.is_string()) continue;
      std::string p = clip(e.get_ref<const std::string&>(), kMaxPath);
      if (!p.empty() && !is_absolute(p)) files.insert(std::move(p));
    }
  }
  if (auto t = work.find("text"); t != work.end() && t->is_string()) {
    const std::string text = first_chars(t->get_ref<const std::string&>(), kMaxText);
    for_each_token(text, [&](std::string_view token) {
      auto mention = path_candidate(token);
      if (!mention) return;
      if (auto h = idx.hot.find(*mention); h != idx.hot.end()) {
        files.insert(*h);
      } else if (mention->find('/') == std::string_view::npos) {
        if (auto l = idx.by_last.find(*mention); l != idx.by_last.end() && l->second.first == 1)
          files.insert(*l->second.second);
      }
    });
  }
  if (own)
    if (auto it = idx.claimed_files.find(*own); it != idx.claimed_files.end())
      files.insert(it->second.begin(), it->second.end());

  std::map<std::string, std::pair<std::vector<const Hotspot*>, std::set<uint64_t>>, std::less<>> busy;
  for (const auto& h : project.hotspots)
    if (files.contains(h.file)) busy[h.file].first.push_back(&h);
  for (const auto& [number, claimed] : idx.claimed_files) {
    if (own && number == *own) continue;
    for (const auto& f : claimed)
      if (files.contains(f)) busy[f].second.insert(number);
  }
  std::vector<HotHint> hints;
  hints.reserve(busy.size());
  for (const auto& [file, entry] : busy) {
    Json with = Json::array();
    for (uint64_t n : entry.second) with.push_back(idx.other(n));
    hints.push_back(assemble_hint(project, file, entry.first, std::move(with)));
  }
  order_hints(hints);
  Json list = Json::array();
  for (auto& h : hints) list.push_back(std::move(h.value));
  return Json{{"hints", std::move(list)}};
}

}  // namespace

HotHint build_file_hint(const LandingProject& project, const std::string& file,
                        const std::vector<const Hotspot*>& spots, const std::set<uint64_t>& others) {
  Json with = Json::array();
  for (uint64_t n : others) with.push_back(other_request_ref(project, n));
  return assemble_hint(project, file, spots, std::move(with));
}

void order_hints(std::vector<HotHint>& hints) {
  std::stable_sort(hints.begin(), hints.end(), [](const HotHint& x, const HotHint& y) {
    bool xo = !x.value["with"].empty(), yo = !y.value["with"].empty();
    if (xo != yo) return xo;
    if (x.writes != y.writes) return x.writes > y.writes;
    return x.value["file"].get_ref<const std::string&>() < y.value["file"].get_ref<const std::string&>();
  });
  if (hints.size() > kMaxHints) hints.erase(hints.begin() + kMaxHints, hints.end());
}

Json work_hotspot_hints(const LandingSnapshot* snapshot, const Json& work) {
  const LandingProject* project = snapshot ? find_project(*snapshot, work) : nullptr;
  if (!project) return Json{{"hints", Json::array()}};
  ProjectIndex idx(*project);
  return hints_for(idx, work);
}

Json hotspot_hints_for_works(const std::vector<Json>& works) {
  auto snapshot = latest_landing_snapshot();
  std::map<const LandingProject*, ProjectIndex> indexes;
  Json out = Json::array();
  for (size_t i = 0; i < works.size() && i < kMaxWorks; ++i) {
    const LandingProject* project = snapshot ? find_project(*snapshot, works[i]) : nullptr;
    if (!project) {
      out.push_back(Json{{"hints", Json::array()}});
      continue;
    }
    auto it = indexes.try_emplace(project, *project).first;
    out.push_back(hints_for(it->second, works[i]));
  }
  return out;
}

}  // namespace ondrel::hotspot_hints
