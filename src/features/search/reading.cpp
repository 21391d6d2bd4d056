/*
 * Turns the text answers of three kinds of search into hits grouped by path, plus notes.
 * read_text_answer judges each line by itself; read_symbol_answer and read_semantic_answer keep
 * one PendingHit open, which a header line starts and later lines fill, and file it when the next
 * result or the end comes. All three take a path only if is_safe_relative_path accepts it. Lines
 * in no known form are skipped or become notes; none of the readers reports an error.
 */
#include "features/search/reading.hpp"

#include <locale.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace ondrel::search {

namespace {

// A final line break yields one more, empty line ("a\n" gives "a" and ""), and empty text yields
// one empty line, so the readers have to pass over blanks.
std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string_view ws_trim(std::string_view s) { return text::trim(s); }

// An optional "+" and ASCII digits that fit in 64 bits.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  // A value beyond 64 bits shows up in `ec`: 18446744073709551616 is one too large and gives none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A hit whose header has been read while its snippet lines may still come. Only the semantic
// reader sets and uses `score`.
struct PendingHit {
  std::string path, name, kind;
  uint64_t line = 0;
  double score = 0;
  std::vector<std::string> snippet;
};

// Does nothing without a pending hit, so it can be called at the first header and at the end
// alike. The reset keeps a hit from being filed twice. A hit without snippet lines shows its name
// as the text.
void finish_symbol(std::vector<FileHits>& files, std::optional<PendingHit>& p) {
  if (!p) return;
  Json snippet = Json::array();
  for (auto& s : p->snippet) snippet.push_back(s);
  add_hit(files, p->path,
          Json{{"line", p->line},
               {"text", p->snippet.empty() ? p->name : p->snippet.front()},
               {"scope", p->name},
               {"kind", p->kind},
               {"snippet", snippet}});
  p.reset();
}

// Like finish_symbol, with the score added. JSON has no infinity or NaN, so a score that is not
// finite goes out as null.
void finish_semantic(std::vector<FileHits>& files, std::optional<PendingHit>& p) {
  if (!p) return;
  Json snippet = Json::array();
  for (auto& s : p->snippet) snippet.push_back(s);
  add_hit(files, p->path,
          Json{{"line", p->line},
               {"text", p->snippet.empty() ? p->name : p->snippet.front()},
               {"scope", p->name},
               {"kind", p->kind},
               {"score", std::isfinite(p->score) ? Json(p->score) : Json(nullptr)},
               {"snippet", snippet}});
  p.reset();
}

// The line's first word, words split at any white space.
std::string_view first_word(std::string_view line) {
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    const size_t at = i;
    const bool space = text::is_unicode_space(text::next_code_point(line, i));
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      return line.substr(start, at - start);
    }
  }
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// A number in the plain decimal form ("inf" and "nan" included), whatever the
// process's locale says: one leading "+" is allowed, and a value too large
// for a double reads as infinity, a value too small as the nearest double.
std::optional<double> decimal_number(std::string_view s) {
  // from_chars takes no leading plus. In "+-5" the plus is left in place, so the text is refused
  // instead of being read as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves `v` unchanged when the value is out of range, so the text is read a second
  // time: "1e999" becomes infinity here. The locale object is made on first use and kept; the
  // string copy supplies the closing NUL that strtod_l needs.
  static locale_t plain = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string text(s);
  return strtod_l(text.c_str(), nullptr, plain);
}

}  // namespace

// Groups keep the order in which their paths first appear, and hits the order in which they were
// added.
void add_hit(std::vector<FileHits>& files, const std::string& path, Json hit) {
  for (auto& f : files)
    if (f.path == path) {
      f.hits.push_back(std::move(hit));
      return;
    }
  files.push_back({path, {std::move(hit)}});
}

void add_search_note(std::vector<std::string>& notes, std::string_view line) {
  if (notes.size() >= kMaxNotes) return;
  std::string_view t = ws_trim(line);
  while (t.starts_with('(')) t.remove_prefix(1);
  while (t.ends_with(')')) t.remove_suffix(1);
  // The second trim removes white space that the removal of control characters may leave at the
  // ends. The cut comes before the duplicate test, so lines that differ only beyond kNoteChars
  // make one note.
  std::string note = text::first_chars(ws_trim(text::without_controls(ws_trim(t))), kNoteChars);
  if (note.empty()) return;
  for (const auto& n : notes)
    if (n == note) return;
  notes.push_back(std::move(note));
}

bool is_safe_relative_path(std::string_view p) {
  if (p.empty() || p.size() > 1023 || p.starts_with('/') || text::has_control(p)) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    // Whole segments are compared: `a/../b` is refused, while `a..b/c` passes.
    if (p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<std::pair<uint64_t, std::string>> parse_numbered_line(std::string_view line) {
  size_t bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto n = decimal(ws_trim(line.substr(0, bar)));
  if (!n) return std::nullopt;
  // The text after the first bar is kept as it stands, indentation included: `12|  x|y` gives 12
  // and "  x|y".
  return std::pair{*n, std::string(line.substr(bar + 1))};
}

Json file_hits_to_json(const FileHits& group) {
  Json hits = Json::array();
  for (const auto& h : group.hits) hits.push_back(h);
  return Json{{"path", group.path}, {"hits", hits}};
}

SearchReading read_text_answer(std::string_view answer, const std::string& root) {
  SearchReading r;
  const std::string base = root.ends_with('/') ? root : root + "/";
  for (std::string_view line : answer_lines(answer)) {
    if (ws_trim(line).empty()) continue;
    if (line.starts_with('(') || line.starts_with("[hint")) {
      add_search_note(r.notes, line);
      continue;
    }
    struct Split {
      std::string path;
      uint64_t number;
      std::string text;
    };
    // `taken` is a split whose path is a regular file under `root`; `first` is the earliest
    // well-formed split, used when no such file is found.
    std::optional<Split> taken, first;
    for (size_t p = line.find(':'); p != std::string_view::npos; p = line.find(':', p + 1)) {
      size_t d = p + 1;
      while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
      if (d == p + 1 || (d < line.size() && line[d] != ' ')) continue;
      std::string_view path = line.substr(0, p);
      if (!is_safe_relative_path(path) || line.starts_with(' ')) continue;
      auto n = decimal(line.substr(p + 1, d - p - 1));
      if (!n || *n == 0) continue;
      std::string_view rest = line.substr(d);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      Split s{std::string(path), *n, std::string(rest)};
      if (is_regular_file(base + s.path)) {
        taken = std::move(s);
        break;
      }
      if (!first) first = std::move(s);
    }
    if (!taken) taken = std::move(first);
    if (!taken) {
      // Section headings and match counts are dropped without a note; other lines that cannot be
      // split are kept as notes.
      if (line.starts_with("\u2500\u2500 ") || line.find(" matches in ") != std::string_view::npos ||
          line.find(" match in ") != std::string_view::npos)
        continue;
      add_search_note(r.notes, line);
      continue;
    }
    Json scope = nullptr;
    std::string& t = taken->text;
    // `foo(); ∈Bar@L12` becomes the text `foo();` with the scope `Bar`. The number only has to be
    // there and is not kept. If any part does not fit, the text stays whole and the scope null.
    if (size_t in = t.find(" \u2208"); in != std::string::npos) {
      size_t name_at = in + std::string_view(" \u2208").size();
      size_t at = t.find("@L", name_at);
      if (at != std::string::npos) {
        std::string name = t.substr(name_at, at - name_at);
        std::string digits = t.substr(at + 2);
        bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
        if (!name.empty() && name.find(' ') == std::string::npos && all_digits) {
          scope = name;
          t.resize(in);
        }
      }
    }
    add_hit(r.files, taken->path, Json{{"line", taken->number}, {"text", t}, {"scope", scope}});
  }
  return r;
}

SearchReading read_symbol_answer(std::string_view answer) {
  SearchReading r;
  std::optional<PendingHit> pending;
  for (std::string_view line : answer_lines(answer)) {
    std::string_view word = first_word(line);
    bool header = false;
    if (size_t hash = word.find('#'); hash != std::string_view::npos && is_safe_relative_path(word.substr(0, hash))) {
      std::string_view after = word.substr(hash + 1);
      if (size_t at = after.find("@L"); at != std::string_view::npos)
        if (auto n = decimal(after.substr(at + 2))) {
          header = true;
          // The hit before this one has to be filed now, since `pending` is overwritten below.
          finish_symbol(r.files, pending);
          PendingHit h;
          h.path = std::string(word.substr(0, hash));
          h.name = std::string(after.substr(0, at));
          h.line = *n;
          if (size_t open = line.find('('); open != std::string_view::npos) {
            std::string_view k = line.substr(open + 1);
            if (size_t comma = k.find(','); comma != std::string_view::npos) k = k.substr(0, comma);
            while (!k.empty() && (k.front() == ' ' || k.front() == '+' || k.front() == '-')) k.remove_prefix(1);
            h.kind = std::string(ws_trim(k));
          }
          pending = std::move(h);
        }
    }
    if (header) continue;
    if (pending) {
      // After the first header a line either joins the snippet (numbered lines, the first twelve)
      // or is dropped, so notes come only from lines before it.
      if (auto numbered = parse_numbered_line(line); numbered && pending->snippet.size() < 12)
        pending->snippet.push_back(numbered->second);
      continue;
    }
    std::string_view t = ws_trim(line);
    if (t.empty() || t == "---" || line.starts_with("File: ")) continue;
    add_search_note(r.notes, line);
  }
  // No header follows the last hit, so it is filed here.
  finish_symbol(r.files, pending);
  return r;
}

SearchReading read_semantic_answer(std::string_view answer) {
  SearchReading r;
  std::optional<PendingHit> pending;
  double score = 0;
  const auto lines = answer_lines(answer);
  for (size_t index = 0; index < lines.size(); ++index) {
    std::string_view line = lines[index];
    std::string_view t = ws_trim(line);
    // The rest of the answer is left out, but the pending hit is still filed after the loop.
    if (t.starts_with("--- kernel context")) break;
    if (t.starts_with("--- Result ")) {
      finish_semantic(r.files, pending);
      // The score stands on the result line and the path on a later one, so `score` carries it
      // across. Without the reset, a result whose score cannot be read would take over the
      // previous one.
      score = 0;
      std::string_view rest = t.substr(11);
      if (size_t at = rest.find("score: "); at != std::string_view::npos) {
        std::string_view s = rest.substr(at + 7);
        // Where "score: " stands twice, the first value counts: `0.82 - score: 0.4)` is cut to
        // `0.82 - `, and the trimming below leaves `0.82`.
        if (size_t again = s.find("score: "); again != std::string_view::npos) s = s.substr(0, again);
        s = ws_trim(s);
        while (!s.empty() && (s.back() == ' ' || s.back() == ')' || s.back() == '-')) s.remove_suffix(1);
        // The plain decimal form, whatever the process's locale says.
        if (auto v = decimal_number(s)) score = *v;
      }
      continue;
    }
    if (!pending) {
      if (size_t sep = line.find(" :: "); sep != std::string_view::npos) {
        std::string_view path = ws_trim(line.substr(0, sep));
        if (is_safe_relative_path(path)) {
          std::string_view rest = line.substr(sep + 4);
          PendingHit h;
          h.path = std::string(path);
          size_t br = rest.find(" [");
          h.name = std::string(ws_trim(rest.substr(0, br)));
          if (size_t open = rest.find('['); open != std::string_view::npos)
            if (size_t close = rest.find(']', open + 1); close != std::string_view::npos)
              h.kind = std::string(rest.substr(open + 1, close - open - 1));
          h.line = 1;
          if (size_t l = rest.find("(L"); l != std::string_view::npos) {
            std::string_view digits = rest.substr(l + 2);
            size_t stop = digits.find_first_of(")-");
            if (auto n = decimal(digits.substr(0, stop))) h.line = *n;
          }
          h.score = score;
          pending = std::move(h);
          continue;
        }
      }
      // Only the very first line is tested, and a fixed sentence takes its place in the notes.
      if (index == 0 && line.find("index not built") != std::string_view::npos)
        add_search_note(r.notes, "The semantic index is not built yet: these results match words, not meaning.");
      continue;
    }
    // Blank lines do not use up any of the eight places, and the others keep their indentation.
    if (!t.empty() && pending->snippet.size() < 8) pending->snippet.emplace_back(line);
  }
  finish_semantic(r.files, pending);
  return r;
}

}  // namespace ondrel::search
