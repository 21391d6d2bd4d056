/*
 * Checks a request for one entry's relations, runs the command-line tool for it and shapes
 * whatever it printed into a graph or a stated reason for having none. Control runs from
 * knowledge_related_body through the cache and run_knowledge_related to load_knowledge_relations,
 * which finds the JSON answer, gathers ids and edges, and has graph_node_object write each node.
 * The cache is the one state shared between calls; a mutex guards it and its entries are tied to
 * an account generation. That generation has to be read before the tool starts and compared again
 * afterwards, or one account's answer could be kept for another.
 */
#include "features/intel/graph.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/qv_session/tool_calls.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::intel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGraphLife = std::chrono::seconds(30);
// Both the walk and the parser count the outermost object as level one, so 128 nested levels pass
// and the 129th is refused by each. The two must stay equal, or the walk would turn down objects
// the parser takes.
constexpr size_t kMaxDepth = 128;
// The answer is looked for in this much of the output, and at most this
// many candidate objects are parsed: a banner full of braces must not make
// the scan quadratic (see find_relations_answer).
constexpr size_t kScanCap = 16u << 20;
constexpr size_t kMaxCandidates = 65536;
constexpr size_t kWalkBudget = 16 * kScanCap;
// The largest 64-bit value, so a node of unknown distance sorts behind every node with a smaller
// one.
constexpr uint64_t kNoDistance = std::numeric_limits<uint64_t>::max();

// Builds the value like the library's own parser, refusing nesting deeper
// than 128 levels.
struct DepthLimitedSax {
  // `false` turns off the library's exceptions for parse errors; parse_error then reports them by
  // returning false.
  explicit DepthLimitedSax(Json& root) : dom(root, false) {}
  nlohmann::detail::json_sax_dom_parser<Json> dom;
  size_t depth = 0;
  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom.number_float(v, s); }
  bool string(Json::string_t& s) { return dom.string(s); }
  bool binary(Json::binary_t& b) { return dom.binary(b); }
  // Returning false from a callback stops the parse at once, so an over-deep value is given up
  // before its inner levels are built.
  bool start_object(std::size_t n) { return ++depth <= kMaxDepth && dom.start_object(n); }
  bool key(Json::string_t& s) { return dom.key(s); }
  bool end_object() {
    --depth;
    return dom.end_object();
  }
  bool start_array(std::size_t n) { return ++depth <= kMaxDepth && dom.start_array(n); }
  bool end_array() {
    --depth;
    return dom.end_array();
  }
  template <class E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }
};

// One JSON value parsed from the start of `s`; what follows it is ignored.
std::optional<Json> parse_prefix(std::string_view s) {
  // The root is declared before the handler because the handler fills it through a reference.
  Json root;
  DepthLimitedSax sax(root);
  bool ok = false;
  try {
    // The final `false` turns off strict mode, so text after the value, such as a closing log
    // line, does not fail the parse. Exceptions that still escape, from the library or from
    // allocation, count as no value.
    ok = Json::sax_parse(s.begin(), s.end(), &sax, Json::input_format_t::json, false);
  } catch (...) {
    ok = false;
  }
  if (!ok || root.is_discarded()) return std::nullopt;
  return root;
}

// Accepts whole numbers only: 3 gives 3, while -1, 3.0 and "3" give nothing. The unsigned test
// comes first because the library also calls unsigned values integers, and one above the signed
// range would read as negative there.
std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The pointer leads into `o`, so it holds only while `o` lives unchanged. A key holding JSON null
// is found and gives a non-null pointer; a value that is no object has no members.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The first of the keys that holds a non-blank string, trimmed.
std::optional<std::string> first_text(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = member(o, k); v && v->is_string())
      if (auto t = text::trim(v->get_ref<const std::string&>()); !t.empty()) return std::string(t);
  return std::nullopt;
}

// Reads "12", "#12" and "#+12" as 12. The plus is stripped by hand because from_chars accepts
// none; "12a", "-3", an empty text and a number past 64 bits all give nothing.
std::optional<uint64_t> task_number(std::string_view rest) {
  while (rest.starts_with('#')) rest.remove_prefix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// A rest that is no number still makes a task, only without "number"; the label is then taken from
// a title or the id.
void set_task(Json& node, std::string_view rest) {
  node["kind"] = "task";
  if (auto n = task_number(rest)) node["number"] = *n;
}

// "Depends On" and "depends-on" both become "depends_on", so spellings of one relation fall
// together when duplicate edges are dropped.
std::string relation_name(std::string r) {
  r = text::ascii_lower(r);
  std::replace(r.begin(), r.end(), ' ', '_');
  std::replace(r.begin(), r.end(), '-', '_');
  return r;
}

// ---- the cache

struct GraphEntry {
  // Taken from the steady clock, so setting the system time neither lengthens nor shortens an
  // entry's life.
  Clock::time_point at;
  // The account generation the tool ran under; an entry is served only while this is still the
  // current one.
  uint64_t generation = 0;
  RelationsAnswer value;
};
struct GraphCache {
  std::mutex mu;
  std::unordered_map<std::string, GraphEntry> entries;
};

// Declared ahead because graph_cache registers it and it calls graph_cache in turn.
void drop_generation(uint64_t ended);

GraphCache& graph_cache() {
  static GraphCache cache;
  static std::once_flag registered;
  // The listener is registered on first use of the cache. An account change before that needs no
  // handling, as there are no entries yet.
  std::call_once(registered, [] { on_account_change(AccountCache::relations, &drop_generation); });
  return cache;
}

void drop_generation(uint64_t ended) {
  auto& c = graph_cache();
  std::lock_guard lk(c.mu);
  std::erase_if(c.entries, [&](const auto& e) { return e.second.generation == ended; });
}

// Gives a copy made under the lock, so the caller can use it after another thread has replaced or
// erased the entry.
std::optional<RelationsAnswer> cache_lookup(const std::string& key) {
  auto& c = graph_cache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  if (Clock::now() - it->second.at >= kGraphLife) {
    c.entries.erase(it);
    return std::nullopt;
  }
  // Covers the moment when the generation has moved on but drop_generation has not yet removed the
  // entry. The entry is left in place here, for that call, a newer store or its expiry to clear.
  if (it->second.generation != account_generation()) return std::nullopt;
  return it->second.value;
}

// The generation is compared with the lock held. Should it change right after the check, the entry
// still carries the old number, so cache_lookup refuses it.
void cache_store_if_current(const std::string& key, uint64_t generation, const RelationsAnswer& value) {
  auto& c = graph_cache();
  std::lock_guard lk(c.mu);
  if (generation != account_generation()) return;
  const auto now = Clock::now();
  // Every store sweeps out expired entries of all keys, since an id that is never asked for again
  // would otherwise keep its graph in memory.
  std::erase_if(c.entries, [&](const auto& e) { return now - e.second.at >= kGraphLife; });
  c.entries[key] = GraphEntry{now, generation, value};
}

RelationsAnswer run_knowledge_related(HostFileService& host_files, const std::optional<std::string>& host,
                                      const std::string& folder, const std::string& id, unsigned depth) {
  // On a host the arguments go as a list; here they form one shell line, so the id must be quoted
  // or its spaces and shell signs would be interpreted. The depth is a number and needs no
  // quoting.
  if (host) {
    auto run = host_ondrel_cli(host_files, host, folder,
                               {"knowledge", "related", id, "--json", "--depth", std::to_string(depth)}, "");
    if (!run) return graph_unavailable_answer(run.error());
    // An answer cut at the output cap is read as a failed run that printed
    // nothing: an inner record of the cut answer must not pass for a graph.
    if (run->cut) return load_knowledge_relations(false, "", run->err, id);
    return load_knowledge_relations(run->code == 0, text::utf8_lossy(run->out), run->err, id);
  }
  auto run = run_ondrel_shell_line(
      "ondrel knowledge related " + process::shell_quote(id) + " --json --depth " + std::to_string(depth), folder);
  if (!run) return graph_unavailable_answer(run.error());
  if (run->stdout_cut) return load_knowledge_relations(false, "", run->stderr_bytes, id);
  return load_knowledge_relations(run->success, run->stdout_bytes, run->stderr_bytes, id);
}

}  // namespace

// "distance" wins over "hop", but only when it is usable: {"distance": "2", "hop": 1} gives 1,
// because a text is no number. The pairs come out in id order, as the map holds them.
std::vector<std::pair<std::string, uint64_t>> relation_node_distances(const std::map<std::string, Json>& nodes) {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    uint64_t d = kNoDistance;
    if (const Json* v = member(node, "distance"); v && non_negative(*v)) d = *non_negative(*v);
    else if (const Json* h = member(node, "hop"); h && non_negative(*h)) d = *non_negative(*h);
    out.emplace_back(id, d);
  }
  return out;
}

// Ids break ties, so with unique ids the order is fully determined, and so is which nodes survive
// a later cut.
void sort_relation_nodes(std::vector<std::pair<std::string, uint64_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return a.first < b.first;
  });
}

// An end that is missing or not a text counts as the empty string, so such an edge passes only if
// the kept set itself holds an empty id.
bool edge_within_nodes(const std::unordered_set<std::string>& kept, const Json& edge) {
  auto end_of = [&](const char* k) {
    const Json* v = member(edge, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  return kept.contains(end_of("from")) && kept.contains(end_of("to"));
}

// Counts code points, not bytes, and cuts only at the start of one, so no character is split. With
// n = 3, "  a  b c" collapses to "a b c", five characters; starts[2] is byte 2, so the result is
// "a " plus the ellipsis, three in all.
std::string collapse_and_clip(std::string_view s, size_t n) {
  std::string out;
  bool gap = false;
  size_t chars = 0;
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < s.size();) {
    size_t from = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_unicode_space(c)) {
      // A gap is only remembered here and written before the next visible character. Leading white
      // space therefore leaves nothing, and trailing white space is never written.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      starts.push_back(out.size());
      out += ' ';
      ++chars;
      gap = false;
    }
    starts.push_back(out.size());
    out.append(s.substr(from, i - from));
    ++chars;
  }
  // The test for zero must come before the cut, because starts[n - 1] would otherwise index far
  // outside the vector.
  if (chars <= n || n == 0) return chars <= n ? out : std::string();
  out.resize(starts[n - 1]);
  return out + "\u2026";
}

namespace {

// What a walk over one JSON value found, without building it.
struct Shape {
  bool valid = false;
  bool qualifies = false;  // an object with a top-level "contract", "edges" or "kind"
};

// A non-allocating check that `s` starts with one complete JSON object, and
// whether it could be the answer. It accepts a little more than the parser
// (no UTF-8 or surrogate checks), never less, so only what may parse is
// handed to the parser. `budget` counts the bytes looked at, across calls.
class ShapeWalk {
 public:
  // The budget is held by reference so that successive walks draw on one allowance; a walk that
  // finds it used up reports its object as invalid.
  ShapeWalk(std::string_view s, size_t& budget) : s_(s), budget_(budget) {}

  Shape object_at_start() {
    Shape out;
    out.valid = value(0, &out.qualifies);
    return out;
  }

 private:
  std::string_view s_;
  size_t& budget_;
  size_t i_ = 0;

  bool more() const { return i_ < s_.size(); }
  void skip_ws() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool spend() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A string; its raw text (escapes kept) in `raw`.
  bool string(std::string_view* raw) {
    // Expects i_ on the opening quote and leaves it just past the closing one.
    size_t start = ++i_;
    while (more()) {
      if (!spend()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (raw) *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k)
            if (++i_ >= s_.size() || !hex(s_[i_])) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool digits() {
    size_t start = i_;
    while (more() && digit(s_[i_])) ++i_;
    return i_ > start;
  }

  // Follows JSON's number form. After a leading zero no more digits are taken: for "01" this
  // succeeds on the 0, and the caller then refuses the 1, which is neither a comma nor a closing
  // mark.
  bool number() {
    if (s_[i_] == '-') ++i_;
    if (!more()) return false;
    if (s_[i_] == '0') ++i_;
    else if (!digits()) return false;
    if (more() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (more() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Does not look at what follows the word; "trueish" passes here and is refused by after_item at
  // the "i".
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  enum class Next { more, done, bad };
  // After a member or element: a comma (more follow) or the closing mark.
  Next after_item(char close) {
    skip_ws();
    if (!more()) return Next::bad;
    // A comma only promises another item. In "[1,]" the next round meets "]" where a value must
    // start and fails, so trailing commas are refused as JSON requires.
    if (s_[i_] == ',') {
      ++i_;
      return Next::more;
    }
    if (s_[i_] != close) return Next::bad;
    ++i_;
    return Next::done;
  }

  // Steps into the object or array at i_, refusing one nested deeper than
  // the parser allows; `empty` when it closes at once (and is then passed).
  bool open_nested(size_t depth, char close, bool* empty) {
    // This is also what bounds the recursion of value(), so a long run of opening brackets cannot
    // exhaust the stack.
    if (depth + 1 > kMaxDepth) return false;
    ++i_;
    skip_ws();
    *empty = more() && s_[i_] == close;
    if (*empty) ++i_;
    return true;
  }

  // One value at i_; the top level must be an object.
  bool value(size_t depth, bool* qualifies) {
    skip_ws();
    if (!more() || !spend()) return false;
    char c = s_[i_];
    if (depth == 0 && c != '{') return false;
    if (c == '{') {
      bool empty = false;
      if (!open_nested(depth, '}', &empty)) return false;
      if (empty) return true;
      while (true) {
        skip_ws();
        if (!more() || s_[i_] != '"') return false;
        std::string_view key;
        if (!string(&key)) return false;
        if (qualifies &&
            (key == "contract" || key == "edges" || key == "kind" || key.find('\\') != std::string_view::npos))
          *qualifies = true;
        skip_ws();
        if (!more() || s_[i_] != ':') return false;
        ++i_;
        if (!value(depth + 1, nullptr)) return false;
        if (Next n = after_item('}'); n != Next::more) return n == Next::done;
      }
    }
    if (c == '[') {
      bool empty = false;
      if (!open_nested(depth, ']', &empty)) return false;
      if (empty) return true;
      while (true) {
        if (!value(depth + 1, nullptr)) return false;
        if (Next n = after_item(']'); n != Next::more) return n == Next::done;
      }
    }
    if (c == '"') return string(nullptr);
    if (c == '-' || digit(c)) return number();
    return word("true") || word("false") || word("null");
  }
};

}  // namespace

// After a refused object the search moves to the very next brace, not past the object, so inner
// objects get their turn. For {"data":{"edges":[]}} the outer object walks whole but has no answer
// key, and the inner one at offset 8 is returned.
std::optional<Json> find_relations_answer(std::string_view out) {
  if (out.size() > kScanCap) out = out.substr(0, kScanCap);
  // The walks together look at no more than this many bytes, so nested or
  // repeated near-objects cannot make the scan quadratic; the parser runs
  // only on objects that walked whole and carry an answer key.
  size_t budget = kWalkBudget;
  size_t parses = 0;
  for (size_t at = out.find('{'); at != std::string_view::npos && budget > 0 && parses < kMaxCandidates;
       at = out.find('{', at + 1)) {
    Shape shape = ShapeWalk(out.substr(at), budget).object_at_start();
    if (!shape.valid || !shape.qualifies) continue;
    ++parses;
    auto v = parse_prefix(out.substr(at));
    if (v && v->is_object() && (v->contains("contract") || v->contains("edges") || v->contains("kind"))) return v;
  }
  return std::nullopt;
}

RelationsUnavailable graph_unavailable_answer(const Failure& reason) {
  return RelationsUnavailable{.reason = reason.sentence};
}

// Makes a first guess at the kind and fields from the shape of the id, then lets the record
// overrule it. `record` may be null, for an id known only as the root or from an edge; the id
// alone then has to yield a kind and a label.
Json graph_node_object(const std::string& id, const Json* record) {
  Json node = Json::object();
  auto colon = id.find(':');
  std::string prefix = colon == std::string::npos ? std::string() : id.substr(0, colon);
  std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(id).substr(colon + 1);
  if (colon != std::string::npos && (prefix == "doc" || prefix == "page")) {
    node["kind"] = "doc";
    node["page"] = std::string(rest);
  } else if (colon != std::string::npos && prefix == "task") {
    set_task(node, rest);
  } else if (colon != std::string::npos && (prefix == "file" || prefix == "symbol" || prefix == "anchor")) {
    // The last "#" separates path and symbol, and "::" is tried only when there is no "#".
    // "symbol:src/a.cpp#run" gives path "src/a.cpp" and symbol "run". If either side would be
    // empty, the whole rest becomes a file path.
    size_t sep = rest.rfind('#');
    size_t sep_len = 1;
    if (sep == std::string_view::npos) {
      sep = rest.rfind("::");
      sep_len = 2;
    }
    if (sep != std::string_view::npos && sep > 0 && sep + sep_len < rest.size()) {
      node["kind"] = "symbol";
      node["path"] = std::string(rest.substr(0, sep));
      node["symbol"] = std::string(rest.substr(sep + sep_len));
    } else {
      node["kind"] = "file";
      node["path"] = std::string(rest);
    }
  } else if (id.size() >= 5 && id.starts_with("task#")) {
    set_task(node, std::string_view(id).substr(5));
  } else {
    // An id of the category/key form is taken as a fact; without a slash it is "other".
    node["kind"] = id.find('/') != std::string::npos ? "fact" : "other";
  }

  std::optional<std::string> body_text;
  if (record && record->is_object()) {
    // "node_kind" is read only when "kind" is absent or blank. A kind not listed below leaves the
    // guess from the id standing.
    if (auto k = first_text(*record, {"kind"}).or_else([&] { return first_text(*record, {"node_kind"}); })) {
      std::string kind = text::ascii_lower(*k);
      if (kind == "doc" || kind == "docs" || kind == "page") node["kind"] = "doc";
      else if (kind == "fact" || kind == "entry" || kind == "gotcha" || kind == "decision" || kind == "knowledge" ||
               kind == "procedure" || kind == "reference")
        node["kind"] = "fact";
      else if (kind == "task") node["kind"] = "task";
      else if (kind == "symbol") node["kind"] = "symbol";
      else if (kind == "file" || kind == "code" || kind == "anchor")
        node["kind"] = first_text(*record, {"symbol"}) ? "symbol" : "file";
    }
    struct Copy {
      const char* key;
      std::initializer_list<const char*> from;
    };
    // Each output key takes the first non-blank text among its source keys, so a record's "file"
    // lands in "path". A record without such a text leaves the value drawn from the id in place.
    for (const Copy& c :
         {Copy{"path", {"path", "file"}}, Copy{"symbol", {"symbol"}}, Copy{"page", {"page", "page_id"}},
          Copy{"category", {"category"}}, Copy{"type", {"type", "fact_type"}}, Copy{"status", {"status"}},
          Copy{"state", {"state"}}, Copy{"review", {"review"}}, Copy{"title", {"title"}}})
      if (auto v = first_text(*record, c.from)) node[c.key] = *v;
    body_text = first_text(*record, {"text", "value", "label"});
    if (const Json* n = member(*record, "number"); n && non_negative(*n)) node["number"] = *non_negative(*n);
    // The first of the three keys with a usable number is written as "hop"; the others are then
    // ignored.
    for (const char* k : {"distance", "hop", "depth"})
      if (const Json* h = member(*record, k); h && non_negative(*h)) {
        node["hop"] = *non_negative(*h);
        break;
      }
  }

  // For the text fields only; "number" holds an integer, which cannot be read as a string, and is
  // read separately below.
  auto str = [&](const char* k) { return node.contains(k) ? node[k].get<std::string>() : std::string(); };
  const std::string kind = node["kind"].get<std::string>();
  std::string label;
  if (kind == "doc") label = node.contains("title") ? str("title") : str("page");
  else if (kind == "symbol") label = str("symbol") + " \u00b7 " + str("path");
  else if (kind == "fact") label = body_text.value_or(id);
  else if (kind == "file") label = str("path");
  else if (kind == "task") {
    const bool has_number = node.contains("number");
    const std::string number = has_number ? "#" + std::to_string(node["number"].get<uint64_t>()) : "";
    if (has_number && node.contains("title")) label = number + " " + str("title");
    else if (has_number) label = number;
    else if (node.contains("title")) label = str("title");
    else label = id;
  } else {
    label = node.contains("title") ? str("title") : id;
  }
  // Catches labels built from empty parts: "file:" has an empty path, so its label becomes the id
  // "file:".
  if (text::trim(label).empty()) label = id;
  node["id"] = id;
  node["label"] = collapse_and_clip(label, 400);
  return node;
}

RelationsAnswer load_knowledge_relations(bool succeeded, std::string_view out, std::string_view err,
                                         const std::string& id) {
  // The answer is sought whether or not the run succeeded, so an error object printed by a failing
  // tool is still understood. The exit status only chooses the wording when there is no answer and
  // no printed line.
  auto answer = find_relations_answer(out);
  if (!answer) {
    // The error output goes first, so its first non-blank line is preferred as the reason over
    // anything on standard output.
    std::string all = std::string(err) + "\n" + std::string(out).substr(0, std::min(out.size(), kScanCap));
    std::string lower = text::ascii_lower(all);
    for (const char* w : {"usage", "unknown", "unrecognized", "not a valid"})
      if (lower.find(w) != std::string::npos) return graph_unavailable_answer("Relations need a newer Ondrel.");
    std::string reason = succeeded ? "Ondrel printed no relations." : "ondrel knowledge related failed";
    for (auto line : trimmed_lines(all))
      if (!line.empty()) {
        reason = std::string(line);
        break;
      }
    return graph_unavailable_answer(collapse_and_clip(reason, 240));
  }
  const Json& a = *answer;
  if (const Json* kind = member(a, "kind");
      kind && kind->is_string() && text::trim(kind->get<std::string>()) == "error") {
    // The error's texts count trimmed, and a blank one as none.
    const Json* e = member(a, "error");
    // An "error" that is not an object yields neither code nor message, which leads to the general
    // reason below.
    auto code = e ? first_text(*e, {"code"}) : std::nullopt;
    if (code == "not_found") return RelationRootMissing{.reason = "Ondrel has no entry with this id.", .root = id};
    auto message = e ? first_text(*e, {"message"}) : std::nullopt;
    return graph_unavailable_answer(collapse_and_clip(message.value_or("Ondrel did not answer."), 240));
  }

  // Keyed by trimmed id. When two records share an id the later one replaces the earlier; records
  // without a usable id are passed over.
  std::map<std::string, Json> index;
  if (const Json* nodes = member(a, "nodes"); nodes && nodes->is_array())
    for (const auto& n : *nodes)
      if (auto nid = first_text(n, {"id"})) index[*nid] = n;
  // The tool's own name for the root comes before the id that was asked for, so the root matches
  // the ids in its nodes and edges.
  const std::string root = first_text(a, {"root", "id", "entry"}).value_or(id);

  const Json* edge_source = nullptr;
  // An "edges" key decides the matter even when it holds no array: "relations" is consulted only
  // if "edges" is absent.
  if (const Json* e = member(a, "edges")) edge_source = e->is_array() ? e : nullptr;
  else if (const Json* r = member(a, "relations"); r && r->is_array()) edge_source = r;
  std::vector<RelationEdge> edges;
  // Keyed by the three texts themselves: ids may hold any character, so no
  // joining of them could keep two different edges apart.
  std::set<std::tuple<std::string, std::string, std::string>> seen_edges;
  if (edge_source)
    for (const auto& rec : *edge_source) {
      auto from = first_text(rec, {"from", "source", "src"});
      auto to = first_text(rec, {"to", "target", "dst"});
      // Edges lacking an end and edges from an entry to itself are dropped, so they neither add
      // ids nor count toward the edge limit.
      if (!from || !to || *from == *to) continue;
      std::string rel = relation_name(first_text(rec, {"relation", "rel", "kind", "type"}).value_or("related_to"));
      // The set takes copies, which is why the moves below must come after it. Direction is part
      // of the key: a to b and b to a are two edges.
      if (!seen_edges.emplace(*from, *to, rel).second) continue;
      edges.push_back({std::move(*from), std::move(*to), std::move(rel)});
    }

  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  auto add = [&](const std::string& nid) {
    if (listed.insert(nid).second) ids.push_back(nid);
  };
  // The order of adding decides what the cap keeps: the root first, then listed nodes by distance,
  // then edge ends that had no record. With 450 ids the last 50 fall away, and the root stays in
  // any case.
  add(root);
  auto order = relation_node_distances(index);
  sort_relation_nodes(order);
  for (const auto& [nid, d] : order) add(nid);
  for (const auto& e : edges) {
    add(e.from);
    add(e.to);
  }
  // Only the JSON value true counts; 1 or the text "true" does not.
  bool truncated = member(a, "truncated") && *member(a, "truncated") == Json(true);
  if (ids.size() > kGraphNodeCap) {
    truncated = true;
    ids.resize(kGraphNodeCap);
  }
  std::unordered_set<std::string> kept(ids.begin(), ids.end());
  RelationGraph graph;
  // Counts the edges whose two ends were kept, including those beyond the cap. With 1,201 of them,
  // 1,200 are stored and the count of 1,201 marks the graph as truncated.
  size_t within = 0;
  for (auto& e : edges)
    if (kept.contains(e.from) && kept.contains(e.to) && ++within <= kGraphEdgeCap) graph.edges.push_back(std::move(e));
  if (within > kGraphEdgeCap) truncated = true;

  for (const auto& nid : ids) {
    auto it = index.find(nid);
    graph.nodes.push_back(graph_node_object(nid, it == index.end() ? nullptr : &it->second));
  }
  graph.contract = first_text(a, {"contract"});
  graph.root = root;
  if (const Json* depth = member(a, "depth")) graph.depth = non_negative(*depth);
  graph.truncated = truncated;
  return graph;
}

RelationsAnswer knowledge_related_body(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder, const std::string& raw_id, uint8_t depth,
                                       bool force) {
  // Trimmed before the key is built, so " a/b " and "a/b" share one cache entry.
  const std::string id(text::trim(raw_id));
  if (auto missing = cli_folder_failure(host_files, host, folder)) return graph_unavailable_answer(*missing);
  // The length is in bytes. A leading "-" is refused because the command line would take the id
  // for an option.
  bool id_ok = !id.empty() && id.size() <= 300 && !id.starts_with('-');
  for (size_t i = 0; id_ok && i < id.size();) id_ok = !text::is_control(text::next_code_point(id, i));
  if (!id_ok) return graph_unavailable_answer("Not a knowledge id (category/key).");
  // Clamped before it enters the key: 0 becomes 1 and 9 becomes 3, so requests for 3 and 9 share
  // an entry.
  const unsigned d = std::clamp<unsigned>(depth, 1, 3);

  const std::string key = host.value_or("") + "\n" + folder + "\n" + id + "\n" + std::to_string(d);
  // `force` skips only the lookup; the fresh answer is still stored and serves later calls.
  if (!force)
    if (auto hit = cache_lookup(key)) return *hit;

  // Must be read before the run. If it goes from 7 to 8 meanwhile, the answer may belong to either
  // account, so it is discarded and the tool runs once more under 8. A second change gives up and
  // stores nothing.
  uint64_t generation = account_generation();
  RelationsAnswer answer = run_knowledge_related(host_files, host, folder, id, d);
  if (account_generation() != generation) {
    generation = account_generation();
    answer = run_knowledge_related(host_files, host, folder, id, d);
    if (account_generation() != generation) return RelationsAccountChanged{};
  }
  // Unavailable answers are not kept, so the next request tries the tool again instead of
  // repeating a passing failure for half a minute.
  if (std::holds_alternative<RelationGraph>(answer) || std::holds_alternative<RelationRootMissing>(answer))
    cache_store_if_current(key, generation, answer);
  return answer;
}

// Empties the entries only; the account listener stays registered.
void forget_graph_cache_for_tests() {
  auto& c = graph_cache();
  std::lock_guard lk(c.mu);
  c.entries.clear();
}

}  // namespace ondrel::intel
