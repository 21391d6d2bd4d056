/*
 * Turns page records whose JSON may name the same thing in several ways into one fixed shape. A
 * field is looked up under a list of keys, and the first usable value wins. normalize_doc_page
 * orders the sections, has them normalized with their own anchors and notes, then hands the page's
 * loose anchors and notes to the sections they belong to and counts the states. Anchors must be
 * placed before notes, since a note can find its section through the anchors there.
 * summarize_doc_page runs the same path and keeps a short row for the list. No state is kept
 * between calls.
 */
#include "features/docs/page_record.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/unicode_case.hpp"

namespace ondrel::docs {

namespace {

// Gives null both for a value that is no object and for a key that is not there, so callers need
// no check of their own. A key holding JSON null still gives a pointer. The pointer leads into v
// and lasts no longer than that element.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Whole numbers from 0 up. A negative number, a fraction, a float such as 3.0 and a number written
// as a string all give none.
std::optional<uint64_t> count_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// A key whose value is no count does not end the search: {"line": "x", "start_line": 7} read with
// both keys gives 7.
std::optional<uint64_t> first_count_of(const Json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto n = count_value(member(v, k))) return n;
  return std::nullopt;
}

// Takes strings alone, where first_text would also take a number; a blank string counts as absent.
std::optional<std::string> trimmed_string(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  auto t = text::trim(m->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Lines split at "\n" with a "\r" before it dropped; a final line without a
// line break counts, a trailing break makes no empty last line.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // The "\r" goes only when a "\n" followed it; a last line without a break keeps its own. The
    // lines are views into the body, which must outlive them.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return lines;
}

size_t leading_hashes(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n;
}

// Three backticks after any leading white space (Unicode's, not only blanks
// and tabs).
bool is_fence_line(std::string_view line) { return text::trim_start(line).starts_with("```"); }

// Used when a page brings no section list. Headings of level 2 to 6 outside fences start a new
// chunk; a level 1 heading does not. "# T\nintro\n## A\nx" gives s0 with "# T\nintro\n" and s1
// with "## A\nx\n".
std::vector<Json> sections_from_body(const Json& page) {
  auto body = first_text(page, {"body", "text", "markdown"});
  if (!body) return {};
  std::vector<std::string> chunks(1);
  bool fenced = false;
  for (auto line : body_lines(*body)) {
    if (is_fence_line(line)) {
      // Opening and closing fences are not told apart: a fence line flips the state, so a "## x"
      // inside a code block does not split it.
      fenced = !fenced;
    } else if (!fenced) {
      size_t n = leading_hashes(line);
      // The size check comes before line[n] is read, so a line of hashes alone neither splits nor
      // reads past its end. "##x" without the blank is plain text.
      if (n >= 2 && n <= 6 && n < line.size() && line[n] == ' ') chunks.emplace_back();
    }
    chunks.back().append(line).push_back('\n');
  }
  std::vector<Json> out;
  // Blank chunks are dropped, such as the empty one before a body that opens with "## A". The ids
  // number the chunks kept, so they run from s0 without gaps.
  for (auto& c : chunks)
    if (!text::trim(c).empty()) out.push_back(Json{{"id", "s" + std::to_string(out.size())}, {"text", std::move(c)}});
  return out;
}

bool title_equal(std::string_view a, std::string_view b) { return a.size() == b.size() && text::iequals_ascii(a, b); }

std::string trim_end_ws(std::string_view s) { return std::string(text::trim_end(s)); }

}  // namespace

// Strings come back trimmed, and a blank one lets the next key try. A number comes back as its
// JSON text, so an id of 7 reads as "7". Booleans, null, arrays and objects are passed over.
std::optional<std::string> first_text(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = value.find(k);
    if (it == value.end()) continue;
    if (it->is_string()) {
      auto t = text::trim(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (it->is_number()) {
      return it->dump();
    }
  }
  return std::nullopt;
}

// The limit is in bytes and covers the text kept; the two line feeds and the ellipsis come on top
// of it, five bytes more.
std::string clip_doc_text(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\n\n\u2026";
}

// Folds the many words for a state into four: fresh, noted, to_verify, gone. Case does not matter,
// but blanks around the word do, so callers trim first. An unknown word gives none, and the caller
// picks the fallback.
std::optional<std::string> anchor_state_word(std::string_view word) {
  const std::string w = text::unicode_lower(word);
  for (const char* x : {"ok", "fresh", "current"})
    if (w == x) return "fresh";
  for (const char* x : {"noted", "covered"})
    if (w == x) return "noted";
  for (const char* x : {"to_verify", "stale", "moved", "drift", "changed", "drifted"})
    if (w == x) return "to_verify";
  for (const char* x : {"gone", "missing", "deleted", "removed"})
    if (w == x) return "gone";
  return std::nullopt;
}

// "sym:src/a.cpp#run" gives kind sym, path src/a.cpp and symbol run. A head that is not one of the
// known kinds stays part of the path, and the kind remains file.
AnchorRef parse_anchor_ref(std::string_view t) {
  AnchorRef r{"file", "", std::nullopt};
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    std::string_view head = t.substr(0, colon);
    if (head == "dir" || head == "sym" || head == "symbol" || head == "file" || head == "glob") {
      r.kind = std::string(head);
      t.remove_prefix(colon + 1);
    }
  }
  auto hash = t.find('#');
  // A "#" with nothing after it marks no symbol and stays in the path. "#run" gives an empty path
  // with the symbol run.
  if (hash != std::string_view::npos && hash + 1 < t.size()) {
    r.path = std::string(t.substr(0, hash));
    r.symbol = std::string(t.substr(hash + 1));
  } else {
    r.path = std::string(t);
  }
  return r;
}

AnswerVault read_answer_vault(const Json& answer) {
  AnswerVault v;
  const Json* vault = member(answer, "vault");
  const Json& source = vault && vault->is_object() ? *vault : answer;
  // With a vault object the name is looked up inside it; otherwise "vault" may itself be the name.
  // The linked flag is read from the same place, and a value that is no boolean leaves the
  // default.
  v.name = vault && vault->is_object() ? first_text(source, {"address", "name"})
                                       : first_text(answer, {"vault", "vault_name"});
  if (const Json* l = member(source, "linked"); l && l->is_boolean()) v.linked = l->get<bool>();
  return v;
}

// Plain, case-sensitive substring tests, tried from symbol to full path to file name. The least
// lengths keep very short names from matching unrelated text: for "src/ab.c" the name "ab.c" is
// tried, for "src/a.c" the name "a.c" is not.
bool text_mentions_anchor(std::string_view t, const Json& anchor) {
  const Json* sym = member(anchor, "symbol");
  if (sym && sym->is_string() && sym->get_ref<const std::string&>().size() >= 3 &&
      t.find(sym->get_ref<const std::string&>()) != std::string_view::npos)
    return true;
  const Json* p = member(anchor, "path");
  std::string path = p && p->is_string() ? p->get<std::string>() : "";
  if (path.find('/') != std::string::npos && t.find(path) != std::string_view::npos) return true;
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  return last.find('.') != std::string::npos && last.size() > 3 && t.find(last) != std::string_view::npos;
}

// An anchor may be a reference string or an object. A string carries no fields, so it gets the
// inherited state, or fresh, and the role derived.
std::optional<Json> normalize_doc_anchor(const Json& value, const std::optional<std::string>& inherited) {
  AnchorRef r{"file", "", std::nullopt};
  if (value.is_string()) {
    r = parse_anchor_ref(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    // The reference is parsed only when it holds a colon and is not an absolute path. The separate
    // fields below are read after it, so they override its parts.
    if (auto ref = first_text(value, {"ref", "reference", "target"});
        ref && ref->find(':') != std::string::npos && !ref->starts_with('/'))
      r = parse_anchor_ref(*ref);
    if (auto p = first_text(value, {"path", "file", "file_path"})) r.path = *p;
    if (auto k = first_text(value, {"anchor_kind", "kind", "type"})) r.kind = text::unicode_lower(*k);
    if (auto s = first_text(value, {"symbol", "sym", "name"})) r.symbol = *s;
  } else {
    return std::nullopt;
  }
  // An anchor needs a path or a symbol; with neither there is nothing to point at and it is
  // dropped.
  if (r.path.empty() && !r.symbol) return std::nullopt;
  // The first key with a non-blank string decides, even when its word is unknown: state "odd"
  // beside status "gone" ends as the inherited state, or fresh, not gone.
  std::optional<std::string> state;
  for (const char* k : {"state", "anchor_state", "status"})
    if (auto t = trimmed_string(value, k)) {
      state = anchor_state_word(*t);
      break;
    }
  if (!state) state = inherited ? *inherited : std::string("fresh");
  // The noted flag softens to_verify alone; an anchor that is gone stays gone.
  if (*state == "to_verify")
    if (const Json* n = member(value, "noted"); n && *n == Json(true)) state = "noted";
  auto line = first_count_of(value, {"line", "start_line", "line_start"});
  return Json{{"kind", r.kind},
              {"path", r.path},
              {"symbol", opt_json(r.symbol)},
              {"line", line ? Json(*line) : Json(nullptr)},
              {"role", trimmed_string(value, "role").value_or("derived")},
              {"state", *state},
              {"section", opt_json(first_text(value, {"section", "section_id"}))}};
}

// A note without text gives none. The index serves only for the fallback id, and it is the place
// in the incoming list, so dropped notes leave gaps: n0, n2.
std::optional<Json> normalize_doc_note(const Json& value, size_t index) {
  std::optional<std::string> body;
  if (value.is_string()) {
    if (auto t = text::trim(value.get_ref<const std::string&>()); !t.empty()) body = std::string(t);
  } else {
    body = first_text(value, {"body", "text", "markdown", "content"});
  }
  if (!body) return std::nullopt;
  std::string state = text::unicode_lower(first_text(value, {"state", "status"}).value_or(""));
  // Whatever is not a known word for finished, a missing state included, counts as open.
  state = state == "done" || state == "closed" || state == "resolved" ? "resolved" : "open";
  // Only the path of each covered reference is kept, as normalize_doc_page compares it with anchor
  // paths: "sym:src/a.cpp#run" becomes "src/a.cpp".
  Json covers = Json::array();
  if (const Json* c = member(value, "covers"); c && c->is_array())
    for (const auto& e : *c)
      if (e.is_string()) covers.push_back(parse_anchor_ref(e.get_ref<const std::string&>()).path);
  std::optional<std::string> anchor_state;
  if (const Json* a = member(value, "anchor_state"); a && a->is_string())
    anchor_state = anchor_state_word(text::trim(a->get_ref<const std::string&>()));
  return Json{{"id", first_text(value, {"id", "note_id"}).value_or("n" + std::to_string(index))},
              {"body", clip_doc_text(*body, kNoteBodyMax)},
              {"state", state},
              {"author", opt_json(first_text(value, {"author", "by", "agent", "origin", "created_by"}))},
              {"at", opt_json(first_text(value, {"created_at", "at", "updated_at", "date", "updated"}))},
              {"section", opt_json(first_text(value, {"section", "section_id"}))},
              {"covers", covers},
              {"anchor_state", opt_json(anchor_state)}};
}

// A heading can come from a field, from the text's first line, or from both. The ordinal is the
// place after sorting and gives the fallback id; the page's title and state are needed to spot a
// repeated title and to fill in anchors without a state.
Json normalize_doc_section(const Json& value, size_t ordinal, std::string_view page_title,
                           const std::optional<std::string>& page_state) {
  std::string source;
  if (value.is_string()) source = value.get<std::string>();
  else if (auto t = first_text(value, {"text", "body", "markdown", "content"})) source = *t;
  auto field = first_text(value, {"heading", "title"});

  // The first line, after leading line feeds, as a Markdown heading.
  std::optional<std::string> line_heading;
  size_t line_level = 0;
  std::string after_heading;
  {
    // These views point into source, which must stay unchanged in this block; what is needed later
    // is copied out.
    std::string_view s = source;
    while (s.starts_with('\n')) s.remove_prefix(1);
    size_t lf = s.find('\n');
    std::string_view first = s.substr(0, lf);
    if (first.ends_with('\r')) first.remove_suffix(1);
    size_t n = leading_hashes(first);
    if (n >= 1 && n <= 6 && n < first.size() && first[n] == ' ') {
      // Closing hashes are dropped too: "## Setup ##" gives "Setup" with level 2.
      std::string_view h = text::trim(first.substr(n + 1));
      while (h.ends_with('#')) h.remove_suffix(1);
      line_heading = std::string(text::trim(h));
      line_level = n;
      std::string_view rest = lf == std::string_view::npos ? std::string_view() : s.substr(lf + 1);
      while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
      after_heading = std::string(rest);
    }
  }
  std::string heading, body;
  uint64_t level = 0;
  // The first line leaves the text only when it is the heading used. A field "Setup" over the text
  // "## Install\nrun" keeps that whole text, so no line is lost. With neither a field nor a
  // heading line, the heading stays empty and the level 0.
  if (!field && line_heading) {
    heading = *line_heading, body = after_heading, level = line_level;
  } else if (!field) {
    body = source;
  } else if (line_heading && *line_heading == *field) {
    heading = *field, body = after_heading, level = line_level;
  } else {
    heading = *field, body = source;
    level = first_count_of(value, {"level", "depth"}).value_or(2);
  }
  // A top heading that repeats the page's title is cleared, leaving a lead section: on page
  // "Guide", "# guide\nIntro" becomes an empty heading, level 0 and the text "Intro".
  if (level == 1 && title_equal(heading, page_title)) heading.clear(), level = 0;

  Json anchors = Json::array(), notes = Json::array();
  if (const Json* a = member(value, "anchors"); a && a->is_array())
    for (const auto& e : *a)
      if (auto x = normalize_doc_anchor(e, page_state)) anchors.push_back(std::move(*x));
  if (const Json* n = member(value, "notes"); n && n->is_array())
    for (size_t i = 0; i < n->size(); ++i)
      if (auto x = normalize_doc_note((*n)[i], i)) notes.push_back(std::move(*x));
  // A section known only by its order takes that as its id: order 3 gives "3".
  return Json{{"id",
               first_text(value, {"id", "section_id", "node_id", "order"}).value_or("s" + std::to_string(ordinal))},
              {"heading", heading},
              {"level", level},
              {"text", clip_doc_text(trim_end_ws(body), kSectionTextMax)},
              {"anchors", anchors},
              {"notes", notes}};
}

Json normalize_doc_page(const Json& value) {
  const std::string id = first_text(value, {"id", "slug", "page_id", "node_id"}).value_or("");
  const std::string title = first_text(value, {"title", "name"}).value_or(id);
  // When anchor_state holds a non-blank string, freshness is not asked, even if the word is
  // unknown. The page state then stays unset and is worked out from the counts at the end.
  std::optional<std::string> page_state;
  if (auto t = trimmed_string(value, "anchor_state")) page_state = anchor_state_word(*t);
  else if (auto f = trimmed_string(value, "freshness")) page_state = anchor_state_word(*f);

  std::vector<Json> sources;
  if (const Json* s = member(value, "sections"); s && s->is_array() && !s->empty())
    sources.assign(s->begin(), s->end());
  else sources = sections_from_body(value);
  // The keys point into sources, so that list must not change from here on.
  std::vector<std::pair<uint64_t, const Json*>> keyed;
  // Order goes before position, and the place in the list stands in for both. Orders 2, none, none
  // give the keys 2, 1, 2, so the second section comes first.
  for (size_t i = 0; i < sources.size(); ++i)
    keyed.push_back(
        {first_count_of(sources[i], {"order"}).value_or(first_count_of(sources[i], {"position"}).value_or(i)),
         &sources[i]});
  // The sort must be stable: sections with equal keys keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Json sections = Json::array();
  for (size_t i = 0; i < keyed.size(); ++i)
    sections.push_back(normalize_doc_section(*keyed[i].second, i, title, page_state));

  // Copies taken for the totals. Section anchors and notes are gathered now, before the page's own
  // are moved in, so those are not counted twice.
  std::vector<Json> counted_anchors, counted_notes;
  for (const auto& s : sections) {
    for (const auto& a : s["anchors"]) counted_anchors.push_back(a);
    for (const auto& n : s["notes"]) counted_notes.push_back(n);
  }

  Json page_anchors = Json::array(), page_notes = Json::array();
  if (const Json* a = member(value, "anchors"); a && a->is_array())
    for (const auto& e : *a) {
      auto anchor = normalize_doc_anchor(e, page_state);
      if (!anchor) continue;
      counted_anchors.push_back(*anchor);
      // The pointer stays good because sections itself no longer grows; only the arrays inside it
      // do.
      Json* home = nullptr;
      // A named section wins. An id that matches none falls through to the search by text.
      if ((*anchor)["section"].is_string())
        for (auto& s : sections)
          if (s["id"] == (*anchor)["section"]) {
            home = &s;
            break;
          }
      if (!home)
        for (auto& s : sections) {
          // The lead section is skipped, so an anchor mentioned only there stays with the page.
          if (s["heading"].get_ref<const std::string&>().empty() && s["level"] == 0) continue;
          if (text_mentions_anchor(s["text"].get_ref<const std::string&>(), *anchor) ||
              text_mentions_anchor(s["heading"].get_ref<const std::string&>(), *anchor)) {
            home = &s;
            break;
          }
        }
      (home ? (*home)["anchors"] : page_anchors).push_back(std::move(*anchor));
    }
  if (const Json* n = member(value, "notes"); n && n->is_array())
    for (size_t i = 0; i < n->size(); ++i) {
      auto note = normalize_doc_note((*n)[i], i);
      if (!note) continue;
      counted_notes.push_back(*note);
      Json* home = nullptr;
      if ((*note)["section"].is_string())
        for (auto& s : sections)
          if (s["id"] == (*note)["section"]) {
            home = &s;
            break;
          }
      // A note without a named section goes to the first section with an anchor on a path it
      // covers. Those anchors include the ones placed just above: once src/a.cpp sits in s1, a
      // note covering "file:src/a.cpp" lands in s1 as well.
      if (!home && !(*note)["covers"].empty())
        for (auto& s : sections) {
          for (const auto& a : s["anchors"])
            for (const auto& c : (*note)["covers"])
              if (a["path"] == c) home = &s;
          if (home) break;
        }
      (home ? (*home)["notes"] : page_notes).push_back(std::move(*note));
    }

  // Fresh and noted anchors enter neither count.
  uint64_t to_verify = 0, gone = 0, open_notes = 0;
  for (const auto& a : counted_anchors) {
    if (a["state"] == "to_verify") ++to_verify;
    if (a["state"] == "gone") ++gone;
  }
  for (const auto& n : counted_notes)
    if (n["state"] == "open") ++open_notes;

  // The status ends as canonical, retired or draft; an unknown or missing word becomes draft.
  std::string status = text::unicode_lower(
      first_text(value, {"status", "curation", "page_status", "state"}).value_or(""));
  if (status == "archived") status = "retired";
  if (status != "canonical" && status != "retired") status = "draft";
  auto kind = trimmed_string(value, "page_kind");
  if (!kind) kind = trimmed_string(value, "kind");
  // The page's own state outranks its anchors. Without one, a single gone anchor outweighs three
  // to verify, and no such anchors mean fresh.
  std::string anchor_state = page_state ? *page_state : gone > 0 ? "gone" : to_verify > 0 ? "to_verify" : "fresh";
  return Json{{"id", id},
              {"title", title},
              {"status", status},
              {"kind", opt_json(kind)},
              {"updated", opt_json(first_text(value, {"updated", "updated_at", "changed_at", "modified_at"}))},
              {"anchor_state", anchor_state},
              {"anchors", page_anchors},
              {"notes", page_notes},
              {"sections", sections},
              {"to_verify", to_verify},
              {"gone", gone},
              {"open_notes", open_notes}};
}

// The whole page is normalized first, so a row's state and fallback counts follow the same rules
// as the page. An entry without an id gives none, as it could not be opened from the list.
std::optional<Json> summarize_doc_page(const Json& entry) {
  Json page = normalize_doc_page(entry);
  if (page["id"].get_ref<const std::string&>().empty()) return std::nullopt;
  auto summary = first_text(entry, {"summary", "excerpt", "description", "lead"});
  uint64_t sections = 0;
  // A list gives its length, a number is taken as the count, and otherwise the separate count
  // fields are tried. Sections cut from a body are not counted here.
  if (const Json* s = member(entry, "sections"); s && s->is_array()) sections = s->size();
  else if (s && s->is_number()) sections = count_value(s).value_or(0);
  else
    sections = first_count_of(entry, {"section_count"}).value_or(first_count_of(entry, {"sections_count"}).value_or(0));
  uint64_t anchors = 0;
  if (auto n = first_count_of(entry, {"anchors", "anchor_count"})) anchors = *n;
  else if (const Json* a = member(entry, "anchors"); a && a->is_array()) anchors = a->size();
  const Json* counts = member(entry, "counts");
  // The entry's own count comes first, then the one in its counts object, then the one derived
  // from the page. A list under "notes" is no count, so it falls through: with {"counts":
  // {"notes_open": 4}} beside it the answer is 4.
  auto first_count = [&](std::initializer_list<const char*> keys, const Json& derived) -> uint64_t {
    if (auto n = first_count_of(entry, keys)) return *n;
    if (counts)
      if (auto n = first_count_of(*counts, keys)) return *n;
    return count_value(&derived).value_or(0);
  };
  return Json{{"id", page["id"]},
              {"title", page["title"]},
              {"status", page["status"]},
              {"kind", page["kind"]},
              {"updated", page["updated"]},
              {"summary", summary ? Json(clip_doc_text(*summary, kSummaryMax)) : Json(nullptr)},
              {"anchor_state", page["anchor_state"]},
              {"sections", sections},
              {"anchors", anchors},
              {"to_verify", first_count({"anchors_to_verify", "to_verify", "stale"}, page["to_verify"])},
              {"gone", first_count({"anchors_gone", "gone", "missing"}, page["gone"])},
              {"open_notes", first_count({"open_notes", "notes_open", "notes"}, page["open_notes"])}};
}

}  // namespace ondrel::docs
