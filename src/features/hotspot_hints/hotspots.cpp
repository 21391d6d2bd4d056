#include "features/hotspot_hints/hotspots.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "records/forge_work_records.hpp"

namespace ondrel::hotspot_hints {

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

std::mutex g_snapshot_mu;
std::shared_ptr<const LandingSnapshot> g_snapshot;

// No byte of the text is beyond ASCII; read eight bytes at a time.
bool is_ascii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// The first n characters of a text, as a part of it (no copy).
std::string_view first_chars_view(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Most texts are ASCII, where the n-th character ends at byte n.
  if (is_ascii(s.substr(0, n))) return s.substr(0, n);
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) next_code_point(s, i);
  return s.substr(0, i);
}
// Clipping to n: the first n characters, trimmed.
std::string_view clip_view(std::string_view s, size_t n) {
  s = first_chars_view(s, n);
  auto solid = [](char c) { return c > 0x20 && c < 0x7F; };  // ASCII that trimming keeps
  if (!s.empty() && solid(s.front()) && solid(s.back())) return s;
  return trim(s);
}

std::string clip(std::string_view s, size_t n) { return std::string(clip_view(s, n)); }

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
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '|': return true;
    default: return is_unicode_space(c);
  }
}

// The part of a token that may name a path: its marks trimmed, cut at its
// first colon, without a leading "./".
std::string_view mention_part(std::string_view t) {
  while (!t.empty() && (t.front() == '!' || t.front() == '*' || t.front() == ':')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '!' || t.back() == '*' || t.back() == '.' || t.back() == ':' || t.back() == '?'))
    t.remove_suffix(1);
  if (const void* colon = std::memchr(t.data(), ':', t.size()))
    t = t.substr(0, static_cast<size_t>(static_cast<const char*>(colon) - t.data()));
  if (t.starts_with("./")) t.remove_prefix(2);
  return t;
}

// Whether such a part reads as a path: made of letters, digits and "/._-@"
// only, not a web address, and ending in a short extension with a letter.
bool reads_as_path(std::string_view t) {
  if (t.starts_with("http") || t.size() > kMaxPath) return false;
  auto dot = t.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = t.substr(dot + 1);
  if (ext.empty() || ext.size() > 6) return false;
  bool letter = false;
  for (char c : ext) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    letter = letter || is_ascii_letter(c);
  }
  if (!letter) return false;
  for (char c : t)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '@')
      return false;
  return true;
}

// The path a token names, if any (a part of the token).
std::optional<std::string_view> path_candidate(std::string_view token) {
  std::string_view t = mention_part(token);
  if (!reads_as_path(t)) return std::nullopt;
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

// Calls `take` with each token of the text's first `max_chars` characters,
// cut at white space and at the quoting and bracket characters, and whether
// the token holds a dot (no path without one).
template <class F>
void for_each_token(std::string_view text, size_t max_chars, F&& take) {
  // What each byte is: part of a token, a dot, a cut, or the start of a
  // character beyond ASCII, looked up rather than tested one by one.
  enum : uint8_t { kPart, kDot, kCut, kWide };
  static const auto kKinds = [] {
    std::array<uint8_t, 256> t{};
    for (char32_t c = 0; c < 256; ++c) t[c] = c >= 0x80 ? kWide : c == '.' ? kDot : is_token_break(c) ? kCut : kPart;
    return t;
  }();
  text = first_chars_view(text, max_chars);
  size_t i = 0, start = 0;
  bool dotted = false;
  while (i < text.size()) {
    size_t at = i;
    uint8_t kind = kKinds[static_cast<unsigned char>(text[i])];
    if (kind == kPart) {
      ++i;
      continue;
    }
    if (kind == kDot) {
      dotted = true;
      ++i;
      continue;
    }
    if (kind == kWide && !is_token_break(next_code_point(text, i))) continue;
    if (kind == kCut) ++i;
    if (at > start) take(text.substr(start, at - start), dotted);
    start = i;
    dotted = false;
  }
  if (text.size() > start) take(text.substr(start), dotted);
}

// Calls `take` with each token of the text's first `max_chars` characters
// that holds a dot, as `for_each_token` would. An ASCII text is searched for
// its dots and each is widened to its token, so the bytes of dotless tokens
// are never looked at one by one.
template <class F>
void for_each_dotted_token(std::string_view text, size_t max_chars, F&& take) {
  // An ASCII text's first characters are its first bytes.
  if (!is_ascii(text.substr(0, max_chars))) {
    for_each_token(text, max_chars, [&](std::string_view token, bool dotted) {
      if (dotted) take(token);
    });
    return;
  }
  static const auto kCuts = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = is_token_break(c);
    return t;
  }();
  text = text.substr(0, max_chars);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* low = begin;  // no token of interest starts before this
  while (low < end) {
    const char* dot = static_cast<const char*>(std::memchr(low, '.', static_cast<size_t>(end - low)));
    if (!dot) break;
    const char* start = dot;
    while (start > low && !kCuts[static_cast<unsigned char>(start[-1])]) --start;
    const char* stop = dot + 1;
    while (stop < end && !kCuts[static_cast<unsigned char>(*stop)]) ++stop;
    take(std::string_view(start, static_cast<size_t>(stop - start)));
    low = stop;
  }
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

}  // namespace

void set_landing_snapshot(std::shared_ptr<const LandingSnapshot> snapshot) {
  std::lock_guard lk(g_snapshot_mu);
  g_snapshot = std::move(snapshot);
}

std::shared_ptr<const LandingSnapshot> latest_landing_snapshot() {
  std::lock_guard lk(g_snapshot_mu);
  return g_snapshot;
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
    std::string key =
        text_member(e, "key").transform([](const std::string& k) { return clip(k, kMaxPath); }).value_or("");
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
  for_each_token(text, text.size(), [&](std::string_view token, bool) {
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
      {"fn", "function"},  {"md", "section"},     {"mod", "module"},    {"var", "variable"},
      {"let", "variable"}, {"json", "key"},       {"yaml", "key"},      {"toml", "key"},
      {"html", "element"}, {"stmt", "statement"}, {"const", "constant"}};
  std::string_view label = kind;
  for (const auto& [k, l] : kLabels)
    if (k == kind) label = l;
  return std::string(file) + " (" + std::string(label) + " " + std::string(name) + ")";
}

namespace {

// The reason and the advice from the refs of the other requests, in order.
std::string reason_text(const std::vector<const Hotspot*>& spots, const std::vector<std::string_view>& refs) {
  if (spots.empty()) {
    if (refs.size() == 1) return "open request " + std::string(refs[0]) + " changes it too";
    return std::to_string(refs.size()) + " open requests change it too";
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

std::string suggestion_text(const std::vector<const Hotspot*>& spots, const std::vector<std::string_view>& refs) {
  if (!refs.empty()) {
    std::string text = "Coordinate with ";
    for (size_t i = 0; i < refs.size(); ++i) {
      if (i > 0) text += i + 1 == refs.size() ? " and " : ", ";
      text += refs[i];
    }
    return text + ", or let it land first.";
  }
  for (const auto* h : spots)
    if (h->pattern == std::optional<std::string>("generated"))
      return "Do not edit it by hand: regenerate it after the merge.";
  return "Land small: keep the change to this file short and land it soon.";
}

}  // namespace

Json other_request_ref(const LandingProject& project, uint64_t number) {
  Json title = nullptr;
  for (const auto& e : project.queue)
    if (e.number == number) {
      if (!e.title.empty()) title = e.title;
      break;
    }
  return Json{
      {"number", number}, {"title", title}, {"ref", (project.forge == "gitlab" ? "!" : "#") + std::to_string(number)}};
}

namespace {

// A quick hash of a short text, eight bytes at a time.
struct QuickHash {
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }
};

// A map keyed by parts of the snapshot's texts that turns most misses away
// by their length, before any hashing. Its slots lie in one array (open
// addressing, linear probes) and keep each key's hash, so a lookup compares
// texts only when the hashes agree.
template <class V>
class ByText {
 public:
  V& operator[](std::string_view key) {
    if (key.size() >= lengths_.size()) lengths_.resize(key.size() + 1);
    lengths_[key.size()] = true;
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = QuickHash{}(key);
    Slot& slot = probe(key, h);
    if (!slot.used) {
      slot = Slot{h, key, V{}, true};
      ++used_;
    }
    return slot.value;
  }
  const V* find(std::string_view key) const {
    if (key.size() >= lengths_.size() || !lengths_[key.size()]) return nullptr;
    const Slot& slot = const_cast<ByText*>(this)->probe(key, QuickHash{}(key));
    return slot.used ? &slot.value : nullptr;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view key;
    V value{};
    bool used = false;
  };
  // The key's slot, or the free slot where it would go.
  Slot& probe(std::string_view key, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used || (slot.hash == h && slot.key == key)) return slot;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (auto& slot : old)
      if (slot.used) probe(slot.key, slot.hash) = std::move(slot);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(16);
  size_t used_ = 0;
  std::vector<uint8_t> lengths_;
};

// What every work of one call needs of a project, worked out once: its hot
// files in byte order, and for each the hot spots, the requests whose
// recorded conflicts name it and, once a work needs it, its hint's text.
// The views point into the snapshot, which the call holds.
class ProjectIndex {
 public:
  explicit ProjectIndex(const LandingProject& p) : project_(p) {
    std::vector<std::string_view> names;
    for (const auto& h : p.hotspots) names.push_back(h.file);
    for (const auto& c : p.claims)
      for (const auto& u : c.units) names.push_back(file_part(u));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    files_.resize(names.size());
    for (uint32_t id = 0; id < names.size(); ++id) {
      files_[id].name = names[id];
      by_file_[names[id]] = id;
      files_[id].mentionable = reads_as_path(names[id]);
      auto& slot = by_last_[last_part(names[id])];
      if (slot.count++ == 0) slot.id = id;
      slot.mentionable = reads_as_path(last_part(names[id]));
    }
    for (const auto& h : p.hotspots) {
      HotFile& f = files_[*by_file_.find(h.file)];
      f.spots.push_back(&h);
      if (h.writes) f.writes = std::max(f.writes, *h.writes);
    }
    for (const auto& c : p.claims)
      for (const auto& u : c.units) {
        uint32_t id = *by_file_.find(file_part(u));
        files_[id].claimers.push_back(c.a);
        claimed_[c.a].push_back(id);
        if (!c.trunk && c.b && *c.b != c.a) {
          files_[id].claimers.push_back(*c.b);
          claimed_[*c.b].push_back(id);
        }
      }
    for (auto& f : files_) {
      std::sort(f.claimers.begin(), f.claimers.end());
      f.claimers.erase(std::unique(f.claimers.begin(), f.claimers.end()), f.claimers.end());
    }
    mark_.assign(files_.size(), 0);
  }

  // The texts of one work's hints, in their order; they stay with the index.
  std::vector<const std::string*> work_hints(const Json& work) {
    ++stamp_;
    marked_.clear();
    const std::optional<uint64_t> own = whole_member(work, "number");
    if (auto f = work.find("files"); f != work.end() && f->is_array()) {
      size_t seen = 0;
      for (const auto& e : *f) {
        if (seen++ >= kMaxFiles) break;
        if (!e.is_string()) continue;
        std::string_view p = clip_view(e.get_ref<const std::string&>(), kMaxPath);
        if (p.empty() || is_absolute(p)) continue;
        if (const uint32_t* id = by_file_.find(p)) mark(*id);
      }
    }
    if (auto t = work.find("text"); t != work.end() && t->is_string()) {
      for_each_dotted_token(t->get_ref<const std::string&>(), kMaxText, [&](std::string_view token) {
        // A mention counts when it reads as a path; as it must equal a hot
        // file or the last part of one, that is known of the name found.
        std::string_view mention = mention_part(token);
        if (const uint32_t* id = by_file_.find(mention)) {
          if (files_[*id].mentionable) mark(*id);
        } else if (mention.find('/') == std::string_view::npos) {
          if (const auto* last = by_last_.find(mention); last && last->count == 1 && last->mentionable) mark(last->id);
        }
      });
    }
    if (own)
      if (auto it = claimed_.find(*own); it != claimed_.end())
        for (uint32_t id : it->second) mark(id);

    struct Busy {
      uint32_t id;
      bool others;
      bool own_claims;  // the work's own request is one of the file's claimers
    };
    std::vector<Busy> busy;
    for (uint32_t id : marked_) {
      const HotFile& f = files_[id];
      bool mine = own && std::binary_search(f.claimers.begin(), f.claimers.end(), *own);
      size_t others = f.claimers.size() - (mine ? 1 : 0);
      if (f.spots.empty() && others == 0) continue;
      busy.push_back({id, others > 0, mine});
    }
    // Hot ids follow the files' byte order, so the id breaks ties.
    std::sort(busy.begin(), busy.end(), [&](const Busy& x, const Busy& y) {
      if (x.others != y.others) return x.others;
      uint64_t wx = files_[x.id].writes, wy = files_[y.id].writes;
      if (wx != wy) return wx > wy;
      return x.id < y.id;
    });
    if (busy.size() > kMaxHints) busy.resize(kMaxHints);
    std::vector<const std::string*> texts;
    texts.reserve(busy.size());
    for (const auto& b : busy) texts.push_back(b.own_claims ? &text_without(b.id, *own) : &full_text(b.id));
    return texts;
  }

 private:
  struct HotFile {
    std::string_view name;
    std::vector<const Hotspot*> spots;  // in the project's order
    std::vector<uint64_t> claimers;     // ascending, distinct
    uint64_t writes = 0;                // the largest count of its hot spots
    bool mentionable = false;           // a text can name it (it reads as a path)
    std::string head;                   // the hint's text up to its units
    std::optional<std::string> text;    // the hint naming every claimer
  };

  void mark(uint32_t id) {
    if (mark_[id] == stamp_) return;
    mark_[id] = stamp_;
    marked_.push_back(id);
  }

  // Another request of the project: its ref and its JSON text.
  struct Other {
    std::string ref;
    std::string text;
  };
  const Other& other(uint64_t number) {
    auto it = others_.find(number);
    if (it == others_.end()) {
      Json value = other_request_ref(project_, number);
      Other o{value["ref"].get<std::string>(), json::dump(value)};
      it = others_.emplace(number, std::move(o)).first;
    }
    return it->second;
  }

  // A text as a JSON string; printable ASCII without quotes or backslashes
  // (every reason and advice) is written as it is.
  static void append_string(std::string& out, const std::string& text) {
    bool plain = true;
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      plain = plain && c != '"' && c != '\\' && u >= 0x20 && u < 0x80;
    }
    if (!plain) {
      out += json::dump(Json(text));
      return;
    }
    out += '"';
    out += text;
    out += '"';
  }

  // The hint's text, {project, file, units, why, suggestion, with}, with
  // every claimer but `own` among the others. The part up to "units" is the
  // same for every work; each other request is written once.
  std::string hint_text(uint32_t id, std::optional<uint64_t> own) {
    HotFile& f = files_[id];
    if (f.head.empty()) {
      Json units = Json::array();
      for (const auto* h : f.spots)
        if (!h->whole) units.push_back(symbol_kind_label(h->unit));
      f.head = json::dump(Json{{"project", project_.name}, {"file", f.name}, {"units", std::move(units)}});
      f.head.pop_back();  // the closing brace
    }
    std::vector<std::string_view> refs;
    std::string others;
    for (uint64_t n : f.claimers) {
      if (n == own) continue;
      const Other& o = other(n);
      refs.push_back(o.ref);
      if (!others.empty()) others += ',';
      others += o.text;
    }
    std::string out = f.head;
    out += ",\"why\":";
    append_string(out, reason_text(f.spots, refs));
    out += ",\"suggestion\":";
    append_string(out, suggestion_text(f.spots, refs));
    out += ",\"with\":[";
    out += others;
    out += "]}";
    return out;
  }

  const std::string& full_text(uint32_t id) {
    auto& text = files_[id].text;
    if (!text) text = hint_text(id, std::nullopt);
    return *text;
  }

  // The hint for a work whose own request is one of the file's claimers.
  const std::string& text_without(uint32_t id, uint64_t own) {
    auto [it, fresh] = without_.try_emplace({id, own});
    if (fresh) it->second = hint_text(id, own);
    return it->second;
  }

  const LandingProject& project_;
  std::vector<HotFile> files_;
  ByText<uint32_t> by_file_;
  // A hot file's last part: how many hot files end in it, the first, and
  // whether a text can name it.
  struct LastPart {
    uint32_t count = 0;
    uint32_t id = 0;
    bool mentionable = false;
  };
  ByText<LastPart> by_last_;
  // Request number to the hot files of the units it shares in recorded conflicts.
  std::unordered_map<uint64_t, std::vector<uint32_t>> claimed_;
  std::unordered_map<uint64_t, Other> others_;
  std::map<std::pair<uint32_t, uint64_t>, std::string> without_;
  std::vector<uint32_t> mark_, marked_;
  uint32_t stamp_ = 0;
};

const LandingProject* find_project(const LandingSnapshot& snapshot, const Json& work) {
  if (!work.is_object()) return nullptr;
  auto it = work.find("project");
  if (it == work.end() || !it->is_string()) return nullptr;
  std::string_view wanted = trim(it->get_ref<const std::string&>());
  if (wanted.empty()) return nullptr;
  for (const auto& p : snapshot.projects)
    if (p.name == wanted) return &p;
  return nullptr;
}

// A work given in the array form, as the object of the same fields: the
// values in declared order, the fields past its end left out.
Json work_as_object(const Json& values) {
  Json work = Json::object();
  const auto keys = records::field_keys<Work>();
  for (size_t i = 0; i < values.size() && i < keys.size(); ++i) work[std::string(keys[i])] = values[i];
  return work;
}

}  // namespace

std::string work_hints_text(const LandingSnapshot* snapshot, const Json& works) {
  // Every work's hints first, then the answer written once at its size.
  std::map<const LandingProject*, ProjectIndex> indexes;
  std::vector<std::vector<const std::string*>> answers;
  size_t size = 2;
  if (works.is_array())
    for (const auto& given : works) {
      if (answers.size() == kMaxWorks) break;
      const Json listed = given.is_array() ? work_as_object(given) : Json();
      const Json& work = given.is_array() ? listed : given;
      const LandingProject* project = snapshot ? find_project(*snapshot, work) : nullptr;
      answers.push_back(project ? indexes.try_emplace(project, *project).first->second.work_hints(work)
                                : std::vector<const std::string*>{});
      size += 13 + answers.back().size();
      for (const auto* t : answers.back()) size += t->size();
    }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t w = 0; w < answers.size(); ++w) {
    if (w > 0) out += ',';
    out += "{\"hints\":[";
    for (size_t i = 0; i < answers[w].size(); ++i) {
      if (i > 0) out += ',';
      out += *answers[w][i];
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::string hotspot_hints_for_works(const Json& works) {
  auto snapshot = latest_landing_snapshot();
  return work_hints_text(snapshot.get(), works);
}

}  // namespace ondrel::hotspot_hints
