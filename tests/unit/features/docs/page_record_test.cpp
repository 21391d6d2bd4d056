// A docs page of any shape read into the one page record: sections from a
// list or a Markdown body, anchors and notes placed where they belong, the
// counts and states, and the list row built from a shorter entry.
#include "features/docs/page_record.hpp"

#include <gtest/gtest.h>

namespace ondrel::docs {
namespace {

Json page(const char* text) { return normalize_doc_page(Json::parse(text)); }

// The entries must hold string ids: operator[] on a const Json adds no missing key, and a number
// would not convert to std::string.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x["id"]);
  return out;
}

TEST(DocPage, BodyIsSplitAtHeadingsOutsideFences) {
  // An empty sections list does not hide the body, which is still split. Text before the first
  // heading becomes a lead section with no heading and level 0.
  Json p = normalize_doc_page(Json{{"id", "p"}, {"sections", Json::array()}, {"body", "Intro\n## A\ntext\n## B\n"}});
  ASSERT_EQ(p["sections"].size(), 3u);
  EXPECT_EQ(p["sections"][0],
            Json::parse(R"({"id":"s0","heading":"","level":0,"text":"Intro","anchors":[],"notes":[]})"));
  EXPECT_EQ(p["sections"][1]["heading"], "A");
  EXPECT_EQ(p["sections"][1]["level"], 2);
  EXPECT_EQ(p["sections"][1]["text"], "text");
  EXPECT_EQ(p["sections"][2]["heading"], "B");
  EXPECT_EQ(p["sections"][2]["text"], "");

  // "## Setup" sits between the fences, "####### Deep" has seven marks and "##" has no words after
  // it, so these three stay in the text and the body gives two sections, One and Two.
  Json fenced = normalize_doc_page(
      Json{{"id", "p"}, {"body", "## One\n```\n## Setup\n```\n## Two\n####### Deep\n##\nend"}});
  ASSERT_EQ(fenced["sections"].size(), 2u);
  EXPECT_EQ(fenced["sections"][0]["text"], "```\n## Setup\n```");
  EXPECT_EQ(fenced["sections"][1]["text"], "####### Deep\n##\nend");
  // Any white space may stand before a fence: a no-break space, a form feed.
  Json spaced = normalize_doc_page(Json{{"id", "p"}, {"body", "## One\n\u00A0```\n## Setup\n\f```\nend"}});
  // The count shows that the opening fence was seen: had it been missed, "## Setup" would start a
  // second section.
  ASSERT_EQ(spaced["sections"].size(), 1u);
  EXPECT_EQ(spaced["sections"][0]["text"], "\u00A0```\n## Setup\n\f```\nend");

  // A level-1 heading equal to the page title is the page's own title.
  Json own = normalize_doc_page(Json{{"id", "p"}, {"title", "my page"}, {"body", "# My Page\nhello"}});
  // The comparison ignores case, so "# My Page" matches "my page": the heading line is taken out
  // and the rest becomes an untitled lead section.
  EXPECT_EQ(own["sections"][0]["heading"], "");
  EXPECT_EQ(own["sections"][0]["level"], 0);
  EXPECT_EQ(own["sections"][0]["text"], "hello");
  Json other = normalize_doc_page(Json{{"id", "p"}, {"title", "my page"}, {"body", "# Other\nhello"}});
  EXPECT_EQ(other["sections"][0]["heading"], "Other");
  EXPECT_EQ(other["sections"][0]["level"], 1);
}

TEST(DocPage, SectionOrderIdsAndHeadings) {
  Json p = page(R"({"id":"p","sections":[{"id":"a","order":5},{"id":"b"},{"id":"c","position":0},{"order":3}]})");
  // Sections are sorted by order or position. b gives neither and lands where its list index, 1,
  // would put it, so 0, 1, 3 and 5 give c, b, the section without an id, and a.
  EXPECT_EQ(ids(p["sections"]), (std::vector<std::string>{"c", "b", "3", "a"}));

  // A first line of the text that repeats the title is removed, so the heading does not appear
  // twice.
  Json same = page(R"({"id":"p","sections":[{"title":"Install","text":"## Install\nrun it"}]})");
  EXPECT_EQ(same["sections"][0]["heading"], "Install");
  EXPECT_EQ(same["sections"][0]["level"], 2);
  EXPECT_EQ(same["sections"][0]["text"], "run it");
  // Here the first line says something other than the title, so it is content and stays, and the
  // level given with the section is kept.
  Json differs = page(R"({"id":"p","sections":[{"title":"Install","level":3,"text":"## Setup\nrun it"}]})");
  EXPECT_EQ(differs["sections"][0]["heading"], "Install");
  EXPECT_EQ(differs["sections"][0]["level"], 3);
  EXPECT_EQ(differs["sections"][0]["text"], "## Setup\nrun it");

  std::string big(60001, 'x');
  big.replace(59999, 2, "\xC3\xA9");  // a two-byte character across the limit
  Json clipped = normalize_doc_page(Json{{"id", "p"}, {"sections", Json::array({Json{{"text", big}}})}});
  // The character takes the bytes at offsets 59999 and 60000. A cut at 60000 bytes would keep half
  // of it, so the text ends before it, and the mark for cut text is added on top of the 59999
  // bytes.
  EXPECT_EQ(clipped["sections"][0]["text"], std::string(59999, 'x') + "\n\n\u2026");
  // Text exactly as long as the limit comes back whole, with no mark.
  EXPECT_EQ(clip_doc_text(std::string(60000, 'y'), kSectionTextMax).size(), 60000u);
}

TEST(DocPage, AnchorStateWordsAreComparedByUnicodeCase) {
  EXPECT_EQ(anchor_state_word("STALE"), "to_verify");
  EXPECT_EQ(anchor_state_word("O\u212A"), "fresh");  // KELVIN SIGN lower-cases to "k"
  // Words are matched whole, so "okay" does not count as "ok", and no match gives nullopt rather
  // than a default state.
  EXPECT_EQ(anchor_state_word("okay"), std::nullopt);
}

TEST(DocPage, Anchors) {
  struct Case {
    const char* anchor;
    const char* expected;  // kind, path, symbol, line, state; "dropped"
  };
  // A prefix is split off when it is a known kind: "glob:" and "sym:" are, while "tag:" stays in
  // the path, as does a "#" with nothing after it. A symbol alone is enough for an anchor, but {}
  // is dropped. When both are given, path wins over the path inside ref, while the symbol of ref
  // is kept, which gives b.rs with f.
  const Case cases[] = {
      {R"("src/app.rs#main")", R"(["file","src/app.rs","main",null,"fresh"])"},
      {R"("src/app.rs#")", R"(["file","src/app.rs#",null,null,"fresh"])"},
      {R"("glob:docs/?.md")", R"(["glob","docs/?.md",null,null,"fresh"])"},
      {R"("sym:parse")", R"(["sym","parse",null,null,"fresh"])"},
      {R"("tag:v1.2")", R"(["file","tag:v1.2",null,null,"fresh"])"},
      {R"({"ref":"/abs/x.rs:12"})", "dropped"},
      {R"({"ref":"file:a.rs#f","path":"b.rs"})", R"(["file","b.rs","f",null,"fresh"])"},
      {R"({"kind":"DIR","path":"docs"})", R"(["dir","docs",null,null,"fresh"])"},
      {R"({"kind":"ДИР","path":"docs"})", R"(["дир","docs",null,null,"fresh"])"},
      {R"({})", "dropped"},
      {R"({"symbol":"parse"})", R"(["file","","parse",null,"fresh"])"},
      {R"({"path":"a","state":"Stale"})", R"(["file","a",null,null,"to_verify"])"},
      {R"({"path":"a","status":"REMOVED"})", R"(["file","a",null,null,"gone"])"},
      {R"({"path":"a","state":"covered"})", R"(["file","a",null,null,"noted"])"},
      {R"({"path":"a","state":"moved","noted":true})", R"(["file","a",null,null,"noted"])"},
      {R"({"path":"a","state":"moved","noted":"yes"})", R"(["file","a",null,null,"to_verify"])"},
      {R"({"path":"a","line":"12","start_line":-1})", R"(["file","a",null,null,"fresh"])"},
      {R"({"path":"a","line":-1,"line_start":7})", R"(["file","a",null,7,"fresh"])"},
  };
  for (const auto& c : cases) {
    auto a = normalize_doc_anchor(Json::parse(c.anchor), std::nullopt);
    // "dropped" is not JSON, so it is handled before c.expected is parsed below; the continue also
    // keeps the empty result from being dereferenced.
    if (std::string(c.expected) == "dropped") {
      EXPECT_FALSE(a) << c.anchor;
      continue;
    }
    ASSERT_TRUE(a) << c.anchor;
    // A noted that is the boolean true wins over the state word; the string "yes" does not. A line
    // that is a string or negative is passed over for the other keys, so line -1 with line_start 7
    // gives 7.
    EXPECT_EQ(Json::array({(*a)["kind"], (*a)["path"], (*a)["symbol"], (*a)["line"], (*a)["state"]}),
              Json::parse(c.expected))
        << c.anchor;
    EXPECT_EQ((*a)["role"], "derived");
  }
  // An unknown word takes the page's state.
  EXPECT_EQ((*normalize_doc_anchor(Json::parse(R"({"path":"a","state":"unknown"})"), "gone"))["state"], "gone");
}

TEST(DocPage, PageLevelAnchorsAndNotesArePlacedAndCounted) {
  Json p = page(R"({
    "id": "p", "title": "P",
    "sections": [
      {"text": "lead text that names src/net/conn.rs"},
      {"id": "net", "heading": "Net", "text": "The Conn type in src/net/conn.rs", "anchors": [{"path": "x.rs", "state": "gone"}]},
      {"id": "ui", "heading": "UI", "text": "ab and Makefile and view.ts"}
    ],
    "anchors": [
      {"path": "src/net/conn.rs", "symbol": "Conn", "state": "moved"},
      {"path": "ui/view.ts"},
      {"path": "z", "symbol": "ab", "section": "nope"},
      {"path": "Makefile"},
      {"path": "q.rs", "section": "ui"}
    ],
    "notes": [
      "   ",
      {"body": "about conn", "covers": ["src/net/conn.rs#Conn"]},
      {"body": "closed one", "state": "Closed", "section": "ui"},
      {"text": "loose", "state": "wontfix"}
    ]})");
  const Json& s = p["sections"];
  // The untitled lead section takes no page-level anchor; a 2-byte symbol
  // and a bare "Makefile" are never matched.
  EXPECT_TRUE(s[0]["anchors"].empty());
  // The section's own anchor, x.rs, comes first and the placed one follows, so conn.rs is at index
  // 1.
  EXPECT_EQ(s[1]["anchors"].size(), 2u);
  EXPECT_EQ(s[1]["anchors"][1]["path"], "src/net/conn.rs");
  EXPECT_EQ(s[2]["anchors"].size(), 2u);  // view.ts by its file name, q.rs by its section
  // What stays on the page is z, whose section id matches no section, and Makefile.
  EXPECT_EQ(p["anchors"].size(), 2u);
  EXPECT_EQ(s[1]["notes"][0]["body"], "about conn");
  // Ids come from the index in the given list. The blank note at 0 is dropped without renumbering
  // the rest, so the first one kept is n1 and the last n3.
  EXPECT_EQ(s[1]["notes"][0]["id"], "n1");
  EXPECT_EQ(s[2]["notes"][0]["state"], "resolved");
  EXPECT_EQ(p["notes"][0]["id"], "n3");
  // "wontfix" is no known word, and the note stays open.
  EXPECT_EQ(p["notes"][0]["state"], "open");
  // The counts take in the sections as well as the page: conn.rs was moved, x.rs is gone, and
  // "about conn" and "loose" are open.
  EXPECT_EQ(p["to_verify"], 1);
  EXPECT_EQ(p["gone"], 1);
  EXPECT_EQ(p["open_notes"], 2);
  // With one anchor to verify and one gone, the page takes the worse state.
  EXPECT_EQ(p["anchor_state"], "gone");
  // A state the page gives wins over its anchors.
  EXPECT_EQ(
      page(
          R"({"id":"p","anchor_state":"covered","anchors":["a.rs"],"sections":[{"anchors":[{"path":"b","state":"gone"}]}]})")
          ["anchor_state"],
      "noted");
}

TEST(DocPage, FieldsFallBackAndOddValuesGiveDefaults) {
  Json p = page(R"({"slug":"setup","status":"Archived","kind":"  guide ","updated_at":"2025-01-02"})");
  EXPECT_EQ(p["id"], "setup");
  EXPECT_EQ(p["title"], "setup");
  EXPECT_EQ(p["status"], "retired");
  EXPECT_EQ(p["kind"], "guide");
  EXPECT_EQ(p["updated"], "2025-01-02");
  EXPECT_EQ(page(R"({"id":1,"status":"CANONICAL"})")["status"], "canonical");
  // A status outside the known words gives draft; on the next line a kind that is not a string
  // gives null.
  EXPECT_EQ(page(R"({"id":1,"status":"published","kind":3})")["status"], "draft");
  EXPECT_EQ(page(R"({"id":1,"kind":3})")["kind"], nullptr);
  // A page that is not an object still gives the full record, filled with defaults, so readers
  // find the same fields in it.
  EXPECT_EQ(normalize_doc_page(Json("text")),
            Json::parse(R"({"id":"","title":"","status":"draft","kind":null,"updated":null,"anchor_state":"fresh",
                            "anchors":[],"notes":[],"sections":[],"to_verify":0,"gone":0,"open_notes":0})"));
}

TEST(DocPageSummary, RowsFromListEntries) {
  EXPECT_FALSE(summarize_doc_page(Json::parse(R"({"title":"Setup"})")));
  // The auto return type copies the value out, which matters because the row is a temporary. The
  // entry must have an id, or there is no row to dereference.
  auto count = [](const char* entry, const char* key) { return (*summarize_doc_page(Json::parse(entry)))[key]; };
  EXPECT_EQ(count(R"({"id":"a","sections":4})", "sections"), 4);
  // A number in sections settles the count even when it is not whole, giving 0. A string does not,
  // so the next case falls back to section_count.
  EXPECT_EQ(count(R"({"id":"a","sections":4.5,"section_count":3})", "sections"), 0);
  EXPECT_EQ(count(R"({"id":"a","sections":"x","section_count":3})", "sections"), 3);
  EXPECT_EQ(count(R"({"id":"a","anchors":[{"path":"src/a.rs","state":"gone"}]})", "gone"), 1);
  EXPECT_EQ(count(R"({"id":"a","anchors":[{"path":"src/a.rs","state":"gone"}]})", "anchor_state"), "gone");
  // A bare number gives the count but no states, so the page state stays fresh.
  EXPECT_EQ(count(R"({"id":"a","anchors":7})", "anchors"), 7);
  EXPECT_EQ(count(R"({"id":"a","anchors":7})", "anchor_state"), "fresh");
  EXPECT_EQ(count(R"({"id":"a","counts":{"stale":2}})", "to_verify"), 2);
  // The entry's own to_verify wins over the one in counts; a counts that is no object is ignored,
  // and the anchors are counted instead.
  EXPECT_EQ(count(R"({"id":"a","to_verify":1,"counts":{"to_verify":5}})", "to_verify"), 1);
  EXPECT_EQ(count(R"({"id":"a","counts":3,"anchors":[{"path":"q","state":"moved"}]})", "to_verify"), 1);
  EXPECT_EQ(count(R"({"id":"a","notes":2})", "open_notes"), 2);
  // A blank summary gives way to the excerpt, which is clipped from 1000 bytes to 400 plus the
  // mark.
  Json row = *summarize_doc_page(Json{{"id", "a"}, {"summary", " "}, {"excerpt", std::string(1000, 'e')}});
  EXPECT_EQ(row["summary"], std::string(400, 'e') + "\n\n\u2026");
}

}  // namespace
}  // namespace ondrel::docs
