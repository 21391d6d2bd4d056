// The search tool's text answers read into hits per file and notes.
#include "features/search/reading.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ondrel::search {
namespace {

// Puts a whole reading into one JSON value, so that a test can compare files, hits and notes at
// once.
Json as_json(const SearchReading& r) {
  Json files = Json::array();
  for (const auto& f : r.files) files.push_back(file_hits_to_json(f));
  return Json{{"files", files}, {"notes", r.notes}};
}

TEST(SearchReading, TextLines) {
  testing::Sandbox box;
  const std::string root = box.mkdir("p").string();
  struct Case {
    const char* line;
    const char* expected;  // the reading as JSON
  };
  // A hit is a relative path, a line number from 1 and then a space or the end; "12:" and ":0"
  // fail this, as do absolute paths and "..", and such a line becomes a note. The scope suffix
  // counts just when the sign touches the name and the line ends in digits, otherwise it stays in
  // the text. Headings and match counts vanish without a note.
  const Case cases[] = {
      {"src/a.rs:12 let x = 1;",
       R"j({"files":[{"path":"src/a.rs","hits":[{"line":12,"text":"let x = 1;","scope":null}]}],"notes":[]})j"},
      {"src/a.rs:12", R"j({"files":[{"path":"src/a.rs","hits":[{"line":12,"text":"","scope":null}]}],"notes":[]})j"},
      {"src/a.rs:12: x", R"j({"files":[],"notes":["src/a.rs:12: x"]})j"},
      {"src/a.rs:0 x", R"j({"files":[],"notes":["src/a.rs:0 x"]})j"},
      {"/etc/a.rs:3 x", R"j({"files":[],"notes":["/etc/a.rs:3 x"]})j"},
      {"../a.rs:3 x", R"j({"files":[],"notes":["../a.rs:3 x"]})j"},
      {" src/a.rs:3 x", R"j({"files":[],"notes":["src/a.rs:3 x"]})j"},
      {"lib/x.rs:7 fn f() \u2208main@L5",
       R"j({"files":[{"path":"lib/x.rs","hits":[{"line":7,"text":"fn f()","scope":"main"}]}],"notes":[]})j"},
      {"lib/x.rs:7 a \u2208 main@L5",
       R"j({"files":[{"path":"lib/x.rs","hits":[{"line":7,"text":"a \u2208 main@L5","scope":null}]}],"notes":[]})j"},
      {"lib/x.rs:7 a \u2208main@L5x",
       R"j({"files":[{"path":"lib/x.rs","hits":[{"line":7,"text":"a \u2208main@L5x","scope":null}]}],"notes":[]})j"},
      {"a:b.rs:3 x", R"j({"files":[{"path":"a:b.rs","hits":[{"line":3,"text":"x","scope":null}]}],"notes":[]})j"},
      {"a:1 b.rs:2 x", R"j({"files":[{"path":"a","hits":[{"line":1,"text":"b.rs:2 x","scope":null}]}],"notes":[]})j"},
      {"\u2500\u2500 src/a.rs \u2500\u2500\n12 matches in 3 files\n1 match in 1 file", R"j({"files":[],"notes":[]})j"},
      {"(use a narrower pattern)\n[hint] narrow it",
       R"j({"files":[],"notes":["use a narrower pattern","[hint] narrow it"]})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(read_text_answer(c.line, root)), Json::parse(c.expected)) << c.line;

  // The split whose file exists wins.
  box.write("p/a:1 b.rs", "x");
  EXPECT_EQ(read_text_answer("a:1 b.rs:2 x", root).files[0].path, "a:1 b.rs");
  box.write("p/a", "x");
  // Now both files exist and the earlier split wins, the same one that is taken when neither
  // exists.
  EXPECT_EQ(read_text_answer("a:1 b.rs:2 x", root).files[0].path, "a");

  // Hits of one file stay together in the order files first appear.
  auto grouped = read_text_answer("b.rs:1 x\na.rs:2 y\nb.rs:3 z\n", root);
  ASSERT_EQ(grouped.files.size(), 2u);
  EXPECT_EQ(grouped.files[0].hits.size(), 2u);
}

TEST(SearchReading, NotesAreFewShortAndOnce) {
  std::vector<std::string> notes;
  // Seven different notes go in and six are kept.
  for (int i = 0; i < 7; ++i) add_search_note(notes, "note " + std::to_string(i));
  EXPECT_EQ(notes.size(), 6u);
  notes.clear();
  add_search_note(notes, "same");
  // Outer spaces and brackets are stripped before the comparison, so this repeats the note above.
  add_search_note(notes, " (same) ");
  add_search_note(notes, std::string(250, 'n'));
  // Notes are cut to 200 characters; after the cut this one equals the one before and is dropped.
  add_search_note(notes, std::string(250, 'n') + "\x01");
  add_search_note(notes, "(( ))");
  EXPECT_EQ(notes, (std::vector<std::string>{"same", std::string(200, 'n')}));
}

TEST(SearchReading, SymbolAnswers) {
  // "some hint" becomes a note because it stands before the first symbol; the unnumbered line
  // after the symbol is dropped. The first numbered line serves as the hit's text as well as its
  // snippet, with the space after the bar kept.
  auto r = read_symbol_answer(
      "File: src/lib.rs\n---\nsome hint\nsrc/lib.rs#parse@L42 (fn, 3 lines)\n  42| fn parse() {\nnot numbered\n");
  EXPECT_EQ(as_json(r),
            Json::parse(R"({"files":[{"path":"src/lib.rs","hits":[{"line":42,"text":" fn parse() {","scope":"parse",
      "kind":"fn","snippet":[" fn parse() {"]}]}],"notes":["some hint"]})"));
  // Fifteen source lines follow, of which the snippet keeps twelve. The heading has no brackets,
  // so the kind is empty.
  std::string many = "a.rs#f@L1\n";
  for (int i = 1; i <= 15; ++i) many += std::to_string(i) + "| l\n";
  // The name may be empty, the kind loses its space and plus sign, and without source lines the
  // text is empty.
  many += "b.rs#@L9 ( +pub struct, x)\n";
  auto m = read_symbol_answer(many);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].hits[0]["snippet"].size(), 12u);
  EXPECT_EQ(m.files[0].hits[0]["kind"], "");
  EXPECT_EQ(m.files[1].hits[0]["kind"], "pub struct");
  EXPECT_EQ(m.files[1].hits[0]["text"], "");
}

TEST(SearchReading, SemanticAnswers) {
  auto r = read_semantic_answer(
      "--- Result 1 (score: 0.82) ---\nsrc/a.rs :: load [function] (L10-20)\nfn load() {\n\n"
      "--- Result 2 (score: nan) ---\nsrc/b.rs :: other\nx :: y\n--- kernel context\nmore\n");
  EXPECT_EQ(as_json(r), Json::parse(R"({"files":[
      {"path":"src/a.rs","hits":[{"line":10,"text":"fn load() {","scope":"load","kind":"function","score":0.82,"snippet":["fn load() {"]}]},
      {"path":"src/b.rs","hits":[{"line":1,"text":"x :: y","scope":"other","kind":"","score":null,"snippet":["x :: y"]}]}],"notes":[]})"));
  // Only the decimal form is a score; a value past a double's range is infinite.
  const std::pair<const char*, Json> scores[] = {
      {"0x1p-2", 0},    {"+0.5", 0.5},   {"1e999", nullptr}, {"-1e999", nullptr},
      {"inf", nullptr}, {"1e-999", 0.0}, {"++1", 0},         {"+-1", 0},
  };
  // Text that is no decimal number scores 0, and an infinite value becomes null, since JSON has no
  // infinity.
  for (const auto& [text, want] : scores) {
    auto one = read_semantic_answer(std::string("--- Result 1 (score: ") + text + ") ---\nsrc/a.rs :: load\nx\n");
    ASSERT_EQ(one.files.size(), 1u) << text;
    EXPECT_EQ(one.files[0].hits[0]["score"], want) << text;
  }
  // The warning is replaced by a sentence for the person, but just when it is the first line;
  // after a blank line it is ignored.
  EXPECT_EQ(read_semantic_answer("warning: index not built\n").notes,
            std::vector<std::string>{"The semantic index is not built yet: these results match words, not meaning."});
  EXPECT_TRUE(read_semantic_answer("\nwarning: index not built\n").notes.empty());
}

TEST(SearchReading, SmallReaders) {
  // The number may have spaces or a plus before it and must be followed by a bar. What follows the
  // bar is kept as it is, leading space included.
  EXPECT_EQ(parse_numbered_line("  12| total += 1"), (std::pair<uint64_t, std::string>{12, " total += 1"}));
  EXPECT_EQ(parse_numbered_line("+7|x"), (std::pair<uint64_t, std::string>{7, "x"}));
  EXPECT_FALSE(parse_numbered_line("x| y"));
  EXPECT_FALSE(parse_numbered_line("12 y"));
  // Paths end at 1023 bytes, and ".." is refused as a whole path part, not as the start of a name
  // such as "..b".
  EXPECT_FALSE(is_safe_relative_path(std::string(1024, 'a')));
  EXPECT_TRUE(is_safe_relative_path(std::string(1023, 'a')));
  EXPECT_FALSE(is_safe_relative_path("a/../b"));
  EXPECT_TRUE(is_safe_relative_path("a/..b"));
}

}  // namespace
}  // namespace ondrel::search
