/*
 * Follows a landing status text to the hints given with a piece of work: the status is parsed into
 * a LandingSnapshot, its hotspots and claims are read, and each work's files, text and request
 * number are matched against them. The fixture installs one snapshot through set_landing_snapshot,
 * which is shared state, and clears it after each test. Tests that need another snapshot pass it
 * straight to work_hints_text. The scanning, reading and label helpers are tested alone first, the
 * registered command last.
 */
#include "features/hotspot_hints/hotspots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_api/dispatch.hpp"
#include "features/landing/landing_status.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

namespace ondrel::landing {
void register_commands(Dispatcher& d);
}

namespace ondrel::hotspot_hints {
void register_commands(Dispatcher& d);
namespace {

using Set = std::set<std::string>;

// A snapshot as the Landing feature hands it on, from a status file's text.
LandingSnapshot snapshot_of(const char* status) {
  // error() is streamed only when the expectation fails, so it is not called on a good parse. A
  // status that does not parse fails the test and yields an empty snapshot, so the parsed value is
  // not read without being there.
  auto parsed = landing::parse_landing_status(status);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? landing::hints_snapshot(*parsed) : LandingSnapshot{};
}

TEST(HotspotScan, FindsPathsAndNames) {
  struct Case {
    const char* text;
    Set paths;
  };
  // Line numbers, surrounding punctuation and a leading "./" are stripped, which makes the two
  // mentions of lib/x.ts one entry. Names outside ASCII, drive paths, URLs and a seven-letter
  // extension give no path. The scan is loose the other way: "e.g." loses its last dot and counts
  // as a path, as does a mail-like token.
  const Case cases[] = {
      {"see src/app.rs:42 now", {"src/app.rs"}},
      {"Is it in ./lib/x.ts? or lib/x.ts.", {"lib/x.ts"}},
      {"https://example.com/a.html and http.rs", {}},
      {"version 1.2.3 and Makefile and a.abcdefg", {}},
      {"e.g. and i.e.", {"e.g", "i.e"}},
      {"(**docs/guide.md**), `mod.py`; [x.json]", {"docs/guide.md", "mod.py", "x.json"}},
      {"C:\\x\\a.rs caf\xc3\xa9.rs", {}},
      {"user@host.com", {"user@host.com"}},
      {"a\xe2\x80\x83"
       "b.rs",
       {"b.rs"}},  // an em space cuts tokens too
  };
  for (const auto& c : cases) EXPECT_EQ(hotspot_scan(c.text).paths, c.paths) << c.text;
  // Names need three characters, so "ab" and "rs" go while "_ab" stays. The scan works on ASCII,
  // so an accented letter ends the name before it, leaving "caf".
  EXPECT_EQ(hotspot_scan("ab _ab 1abc abc caf\xc3\xa9.rs x_y9 C:\\dir\\Foo.rs").names,
            (Set{"Foo", "_ab", "abc", "caf", "dir", "x_y9"}));
}

TEST(HotspotReading, EntriesUnitsAndClaims) {
  auto spot = read_hotspot(Json::parse(R"({"path":"src/app.rs","key":"run","pattern":"wiring","writes":3})"));
  ASSERT_TRUE(spot);
  // A key joins the path with "#" to form the unit, and the entry then covers only that part of
  // the file.
  EXPECT_EQ(spot->unit, "src/app.rs#run");
  EXPECT_FALSE(spot->whole);
  EXPECT_EQ(spot->pattern, "wiring");
  EXPECT_EQ(spot->writes, 3u);
  struct Case {
    const char* element;
    std::optional<std::pair<std::string, bool>> unit_whole;
  };
  // The key "*", the level "file" and an empty part after "#" each make the entry cover the whole
  // file. A blank tip_path falls back to path. Absolute paths, drive paths and paths that climb
  // with ".." are refused, with either kind of slash.
  const Case cases[] = {
      {R"({"tip_path":"a.rs","path":"b.rs","key":"*"})", std::pair<std::string, bool>{"a.rs", true}},
      {R"({"tip_path":"  ","path":"b.rs","key":"f","level":"file"})", std::pair<std::string, bool>{"b.rs", true}},
      {R"("src/x.rs#fn:x")", std::pair<std::string, bool>{"src/x.rs#fn:x", false}},
      {R"("src/x.rs#")", std::pair<std::string, bool>{"src/x.rs#", true}},
      {R"({"path":"/etc/passwd"})", std::nullopt},
      {R"({"path":"C:\\x\\a.rs"})", std::nullopt},
      {R"({"path":"a/../../b.rs"})", std::nullopt},
      {R"("..\\b.rs")", std::nullopt},
      {R"({"key":"run"})", std::nullopt},
      {R"("")", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = read_hotspot(Json::parse(c.element));
    // Stops the test on a mismatch, because the comparison below dereferences unit_whole whenever
    // h holds a value.
    ASSERT_EQ(h.has_value(), c.unit_whole.has_value()) << c.element;
    if (h) {
      EXPECT_EQ(std::make_pair(h->unit, h->whole), *c.unit_whole) << c.element;
    }
  }
  // 72 elements go in and 64 stay: dup.rs and then f0 to f62. The first entry for dup.rs is the
  // one kept, so its missing write count is not filled from the later entry with 9.
  Json many = Json::array();
  many.push_back("dup.rs");
  for (int i = 0; i < 70; ++i) many.push_back("f" + std::to_string(i) + ".rs");
  many.push_back({{"path", "dup.rs"}, {"writes", 9}});
  auto kept = project_hotspots(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[0].unit, "dup.rs");
  EXPECT_FALSE(kept[0].writes);
  EXPECT_EQ(kept[63].unit, "f62.rs");

  auto snap = snapshot_of(R"({"v":1,"projects":[{"name":"p","claims":[
      {"kind":"conflict","a":1,"b":2,"units":["a.rs#x"]},
      {"kind":"conflict","a":3,"units":["lost.rs"]},
      {"kind":"trunk_conflict","a":4,"b":5,"units":["t.rs"]},
      {"kind":"other","a":6,"b":7,"units":["o.rs"]}]}]})");
  // A conflict gives its units to both requests, and one without "b" is dropped whole, so request
  // 3 is absent. A trunk_conflict counts for "a" alone, even when "b" is present; other kinds are
  // ignored.
  auto units = hotspot_units(snap.projects.at(0).claims);
  EXPECT_EQ(units, (std::map<uint64_t, Set>{{1, {"a.rs#x"}}, {2, {"a.rs#x"}}, {4, {"t.rs"}}}));
}

TEST(HotspotReading, UnitLabels) {
  // The label takes its kind from the first part after "#" and its name from the last, so
  // "fn:App:run" reads as function run. A key without a kind, such as "run", leaves just the path.
  EXPECT_EQ(symbol_kind_label("src/app.rs#fn:App:run"), "src/app.rs (function run)");
  EXPECT_EQ(symbol_kind_label("docs/guide.md#md:Install"), "docs/guide.md (section Install)");
  EXPECT_EQ(symbol_kind_label("c.toml#toml:deps:serde"), "c.toml (key serde)");
  EXPECT_EQ(symbol_kind_label("a.rs#struct:Foo"), "a.rs (struct Foo)");
  EXPECT_EQ(symbol_kind_label("a.rs#run"), "a.rs");
  EXPECT_EQ(symbol_kind_label("a.rs"), "a.rs");
}

// The fixtures overlap on purpose for the tests below. src/routes.rs has two entries, one for a
// function and one for the whole file. Request 4 meets 7 in shared.rs and 10 in gen/api.ts, while
// 7 has an empty title and 10 is not in the queue. Two files end in mod.rs, so that bare name is
// ambiguous.
const char* kStatus = R"({"v":1,"projects":[
  {"name":"web","forge":"github","queue":[{"number":4,"title":"Add login","state":"waiting"},
                                          {"number":7,"title":"","state":"checking"}],
   "hotspots":[
     {"path":"src/routes.rs","key":"fn:routes","pattern":"route_table","writes":9},
     {"path":"src/routes.rs","key":"*","writes":2},
     {"path":"db/migrations/001.sql","pattern":"migrations","writes":5},
     {"path":"gen/api.ts","pattern":"generated"},
     {"path":"lib/util.rs","pattern":"unknown","writes":3},
     {"path":"lib/one.rs","writes":1},
     {"path":"a/mod.rs"},
     {"path":"b/mod.rs"}],
   "claims":[
     {"kind":"conflict","a":4,"b":7,"units":["shared.rs#x"]},
     {"kind":"conflict","a":10,"b":4,"units":["gen/api.ts"]},
     {"kind":"trunk_conflict","a":10,"units":["own.rs"]}]},
  {"name":"lab","forge":"gitlab","claims":[{"kind":"conflict","a":3,"b":5,"units":["x.rs"]},
                                          {"kind":"conflict","a":9,"b":5,"units":["x.rs"]}]}]})";

class HotspotHints : public ::testing::Test {
 protected:
  void SetUp() override { set_landing_snapshot(std::make_shared<LandingSnapshot>(snapshot_of(kStatus))); }
  void TearDown() override { set_landing_snapshot(nullptr); }
  static Json answer(const Json& works) { return Json::parse(hotspot_hints_for_works(works)); }
  // Wraps one work in an array and takes element 0, relying on one answer per work in the order
  // given.
  static Json hints(const Json& work) { return answer(Json::array({work}))[0]["hints"]; }
  static std::vector<std::string> files(const Json& work) {
    std::vector<std::string> out;
    for (const auto& h : hints(work)) out.push_back(h["file"]);
    return out;
  }
};

TEST_F(HotspotHints, WorksWithoutAKnownProjectOrSnapshotGetNone) {
  const Json none = Json::array();
  // The project is absent, blank or unknown, the work is not an object, or its files are absolute
  // paths. Here each gives an empty list, whereas the command refuses a work that is not a record.
  for (const char* work : {R"({"files":["src/routes.rs"]})", R"({"project":"  ","files":["src/routes.rs"]})",
                           R"({"project":"nope","files":["src/routes.rs"]})", R"("web")",
                           R"({"project":"web","files":["/home/x/src/routes.rs","C:\\x\\a.rs"]})"})
    EXPECT_EQ(hints(Json::parse(work)), none) << work;
  EXPECT_EQ(hints(Json::parse(R"({"project":" web ","files":["src/routes.rs"]})")).size(), 1u);
  Json works = Json::array();
  for (int i = 0; i < 201; ++i) works.push_back(Json::parse(R"({"project":"web","files":["src/routes.rs"]})"));
  // Works past the first 200 get no answer at all, so a caller cannot count on one element per
  // work beyond that.
  EXPECT_EQ(answer(works).size(), 200u);
  set_landing_snapshot(nullptr);
  // Without a snapshot each work still has its element, so positions keep matching the request.
  EXPECT_EQ(answer(works)[0], Json({{"hints", none}}));
}

TEST_F(HotspotHints, HintTextsUnitsAndOthers) {
  auto h = hints(Json::parse(R"({"project":"web","files":["src/routes.rs","db/migrations/001.sql","lib/util.rs",
                                 "lib/one.rs","gen/api.ts","shared.rs","./ignored"]})"));
  // Keyed by file so that these expectations do not depend on the order of the hints, which
  // HintsAreOrderedAndCut covers.
  Json by_file = Json::object();
  for (const auto& x : h) by_file[x["file"].get<std::string>()] = x;
  // Both entries for the file fold into one hint: the higher count, 9, is shown, and only the
  // function entry adds a unit label.
  EXPECT_EQ(by_file["src/routes.rs"], Json::parse(R"j({"project":"web","file":"src/routes.rs",
      "units":["src/routes.rs (function routes)"],
      "why":"it is a route table that many requests add to (changed 9 times)",
      "suggestion":"Land small: keep the change to this file short and land it soon.","with":[]})j"));
  EXPECT_EQ(by_file["db/migrations/001.sql"]["why"], "many requests add migrations here (changed 5 times)");
  EXPECT_EQ(by_file["lib/util.rs"]["why"], "many requests change it (changed 3 times)");
  // A single write is too few to mention, so the count is left out.
  EXPECT_EQ(by_file["lib/one.rs"]["why"], "many requests change it");
  EXPECT_EQ(by_file["gen/api.ts"]["why"], "it is generated, so parallel requests collide in it");
  // The file is both a hotspot and claimed. The pattern decides "why", while the claims decide the
  // suggestion, with the numbers in ascending order although the claim lists 10 first.
  EXPECT_EQ(by_file["gen/api.ts"]["suggestion"], "Coordinate with #4 and #10, or let it land first.");
  // No hotspot names this file; the hint comes from the claims alone. An empty title in the queue
  // is handed on as null.
  EXPECT_EQ(by_file["shared.rs"]["why"], "2 open requests change it too");
  EXPECT_EQ(by_file["shared.rs"]["with"], Json::parse(R"([{"number":4,"title":"Add login","ref":"#4"},
                                                          {"number":7,"title":null,"ref":"#7"}])"));
  // The work's own request is never one of the others; its claims name its files.
  auto own = hints(Json::parse(R"({"project":"web","number":4,"files":["shared.rs"]})"));
  // Only shared.rs was passed in. gen/api.ts is added because request 4 has a claim on it.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]["file"], "gen/api.ts");
  EXPECT_EQ(own[0]["suggestion"], "Coordinate with #10, or let it land first.");
  EXPECT_EQ(own[1]["why"], "open request #7 changes it too");
  auto generated = hints(Json::parse(R"({"project":"web","number":10,"files":["gen/api.ts"]})"));
  EXPECT_EQ(generated[0]["suggestion"], "Coordinate with #4, or let it land first.");
  auto lab = hints(Json::parse(R"({"project":"lab","files":["x.rs"]})"));
  // GitLab requests are written with "!" and GitHub ones with "#". Request 5 is in both claims but
  // is named once.
  EXPECT_EQ(lab[0]["suggestion"], "Coordinate with !3, !5 and !9, or let it land first.");
}

// A file's hint is written once per call and shared by the works that
// touch it, but never with the others of a work whose own request it names.
TEST_F(HotspotHints, WorksOfOneCallKeepTheirOwnOthers) {
  // The works without a number stand first and last around those of 4 and 7. A hint reused from
  // the first would show 4 itself, and one reused from a filtered work would lack a number in the
  // last.
  Json out = answer(Json::parse(R"([{"project":"web","files":["shared.rs"]},
                                    {"project":"web","number":4,"files":["shared.rs"]},
                                    {"project":"web","number":7,"files":["shared.rs"]},
                                    {"project":"web","files":["shared.rs"]}])"));
  auto with_of = [&](size_t work) {
    std::vector<uint64_t> numbers;
    // Request 4 also gets a hint for gen/api.ts through its claims, so other files have to be
    // skipped here.
    for (const auto& h : out[work]["hints"])
      if (h["file"] == "shared.rs")
        for (const auto& o : h["with"]) numbers.push_back(o["number"]);
    return numbers;
  };
  EXPECT_EQ(with_of(0), (std::vector<uint64_t>{4, 7}));
  EXPECT_EQ(with_of(1), (std::vector<uint64_t>{7}));
  EXPECT_EQ(with_of(2), (std::vector<uint64_t>{4}));
  EXPECT_EQ(out[3], out[0]);
}

TEST_F(HotspotHints, TextMentionsNameHotFiles) {
  // A bare file name is enough when just one hot file ends in it; the two entries for
  // src/routes.rs count as one file.
  EXPECT_EQ(files(Json::parse(R"({"project":"web","text":"Add a route in routes.rs."})")),
            (std::vector<std::string>{"src/routes.rs"}));
  EXPECT_EQ(files(Json::parse(R"({"project":"web","text":"Fix mod.rs and lib/util.rs:12"})")),
            (std::vector<std::string>{"lib/util.rs"}));  // two hot files end in mod.rs
  // Once a folder is given it has to match, so x/routes.rs does not stand for src/routes.rs.
  EXPECT_EQ(files(Json::parse(R"({"project":"web","text":"x/routes.rs"})")), std::vector<std::string>{});
}

// Texts of plain ASCII are searched by their dots, others token by token:
// both must name the same files, wherever the text's first 20,000
// characters end.
TEST_F(HotspotHints, TextMentionsReadTheSameWithAndWithoutWideCharacters) {
  // 19,990 characters, a space and the 11 of lib/util.rs make 20,002, so the cut leaves
  // "lib/util." and nothing matches. The last case below ends at 19,985 + 1 + 10 = 19,996 and is
  // still found.
  const std::string far(19990, 'x');
  // Each text starts with a character that can be given up: the wide form overwrites it. Where two
  // spaces lead, the second keeps the "é" apart from the first token.
  const struct {
    std::string text;
    std::vector<std::string> named;
  } cases[] = {
      {"  see (./src/routes.rs:40) and `lib/util.rs`.", {"src/routes.rs", "lib/util.rs"}},
      {"  db/migrations/001.sql, \"gen/api.ts\"; a.b.c routes.rs?",
       {"gen/api.ts", "db/migrations/001.sql", "src/routes.rs"}},
      {"  !routes.rs! *lib/util.rs* :routes.rs: x.routes.rs", {"src/routes.rs", "lib/util.rs"}},
      {"  http://x/lib/util.rs lib/util.rs@x lib/one.RS", {}},
      {far + " lib/util.rs", {}},                                 // past the first 20,000 characters
      {std::string(19985, 'y') + " gen/api.ts", {"gen/api.ts"}},  // ends just inside
  };
  for (const auto& c : cases) {
    // Order is left out of this comparison; only the set of named files has to agree between the
    // two searches.
    std::vector<std::string> sorted = c.named;
    std::sort(sorted.begin(), sorted.end());
    // The wide form puts one "é" in place of the first character.
    for (bool wide : {false, true}) {
      const std::string text = wide ? "\xc3\xa9" + c.text.substr(1) : c.text;
      std::vector<std::string> got = files(Json{{"project", "web"}, {"text", text}});
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, sorted) << c.text.substr(0, 60) << (wide ? " (wide)" : " (ascii)");
    }
  }
}

TEST_F(HotspotHints, HintsAreOrderedAndCut) {
  EXPECT_EQ(
      files(Json::parse(R"({"project":"web","files":["lib/one.rs","lib/util.rs","a/mod.rs","b/mod.rs",
                                  "src/routes.rs","shared.rs"]})")),
      (std::vector<std::string>{"shared.rs", "src/routes.rs", "lib/util.rs", "lib/one.rs", "a/mod.rs", "b/mod.rs"}));
  // 250 busy files, one of them with another request: it comes first, then
  // more writes before fewer, then byte order; 200 stay.
  LandingProject p;
  p.name = "p";
  Json files = Json::array();
  for (int i = 0; i < 250; ++i) {
    // Starting at 1000 gives every name four digits, so byte order and number order agree.
    std::string f = "f" + std::to_string(1000 + i);
    // Odd files get one write and even ones zero, so f1249 would not lead the list without its
    // claim.
    p.hotspots.push_back({static_cast<uint64_t>(i % 2), f, std::nullopt, true, f});
    files.push_back(f);
  }
  for (const char* f : {"Z.txt", "a.txt"}) {
    p.hotspots.push_back({std::nullopt, f, std::nullopt, true, f});
    files.push_back(f);
  }
  // The work below is request 2, which leaves request 1 as the other one on f1249.
  p.claims.push_back({1, 2, {"f1249"}, false});
  LandingSnapshot snap{{p}};
  Json out = Json::parse(work_hints_text(&snap, Json::array({{{"project", "p"}, {"number", 2}, {"files", files}}})));
  const Json& many = out[0]["hints"];
  ASSERT_EQ(many.size(), 200u);
  EXPECT_EQ(many[0]["file"], "f1249");
  EXPECT_EQ(many[1]["file"], "f1001");
  // After f1249 come the 124 other odd files, f1001 to f1247, at places 1 to 124. A missing write
  // count ranks like zero, so Z.txt and a.txt compete with the even files by bytes: "Z" sorts
  // before "a", and "a" before "f". The limit then leaves room for 73 even files.
  EXPECT_EQ(many[125]["file"], "Z.txt");
  EXPECT_EQ(many[126]["file"], "a.txt");
}

// The text written by hand reads as the declared answer, and the declared
// answer writes it back byte for byte: no key is missing, added or moved.
TEST_F(HotspotHints, TheWrittenTextIsTheDeclaredAnswer) {
  const LandingSnapshot web = snapshot_of(kStatus);
  // Quotes and accented letters in the project, title, path and key put the escaping of the
  // handwritten text to the test.
  const LandingSnapshot quoted = snapshot_of(R"({"v":1,"projects":[{"name":"caf\u00e9","forge":"gitlab",
      "queue":[{"number":2,"title":"Fix \"it\" \u00e9","state":"waiting"}],
      "claims":[{"kind":"conflict","a":1,"b":2,"units":["x\u00e9.rs#fn:r\u00e9"]}]}]})");
  struct Case {
    // Points at the snapshots above, which must outlive the table; null stands for having no
    // snapshot.
    const LandingSnapshot* snapshot;
    const char* works;
    // The expected count keeps a case from passing on an empty answer that merely round-trips.
    size_t first_hints;
  };
  const Case cases[] = {
      {&web, R"([{"project":"web","files":["src/routes.rs","gen/api.ts","shared.rs","lib/one.rs"]},
                 {"project":"web","number":4,"files":["shared.rs"]},{"project":"nope"},7])",
       4},
      {&quoted, R"([{"project":"caf\u00e9","files":["x\u00e9.rs"]}])", 1},
      {nullptr, R"([{"project":"web","files":["shared.rs"]}])", 0},
  };
  for (const auto& c : cases) {
    const std::string text = work_hints_text(c.snapshot, Json::parse(c.works));
    auto read = read_record_text<std::vector<WorkHints>>(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    ASSERT_FALSE(read->empty()) << text;
    EXPECT_EQ(read->at(0).hints.size(), c.first_hints) << text;
    EXPECT_EQ(record_text(*read), text);
  }
}

TEST_F(HotspotHints, TheCommandAnswersOnTheCallingThread) {
  Dispatcher d;
  register_commands(d);
  auto ok = testing::call_command(d, "landing_hotspots",
                                  Json::parse(R"({"works":[{"project":"web","files":["lib/one.rs"]},{}]})"));
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value().size(), 2u);
  // An empty object is a valid work: its fields are optional, and without a project it gets no
  // hints.
  EXPECT_EQ(ok.value()[1], Json({{"hints", Json::array()}}));
  // A work in the array form, its fields in declared order, is the same work.
  auto listed = testing::call_command(
      d, "landing_hotspots",
      Json::parse(R"({"works":[[["lib/one.rs"],null,null,"web"],[["shared.rs"],"see gen/api.ts",4,"web"],[]]})"));
  // The array form is read by position as files, text, number, project, and an empty array takes
  // the defaults. Moving a field in the record would therefore change what such a call means.
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value()[0], ok.value()[0]);
  EXPECT_EQ(listed.value()[1], answer(Json::parse(R"([{"project":"web","number":4,"files":["shared.rs"],
                                                      "text":"see gen/api.ts"}])"))[0]);
  // gen/api.ts is reached twice, through the text and through the claim of request 4, yet gives
  // one hint beside shared.rs.
  EXPECT_EQ(listed.value()[1]["hints"].size(), 2u);
  EXPECT_EQ(listed.value()[2], Json({{"hints", Json::array()}}));
  // A work that does not read as its record fails the whole call.
  for (const char* bad :
       {R"({"works":[{"project":"web"},7]})", R"({"works":[{"files":null}]})", R"({"works":[{"number":-1}]})",
        R"({"works":[[null]]})", R"({"works":[[[],null,null,null,5]]})"}) {
    // In turn: a work that is a plain number, null for files in the object form, a negative
    // request number, null for files in the array form, and a fifth element where the record has
    // four. Null is accepted for text and number, as the listed works above show, but not for
    // files.
    auto refused = testing::call_command(d, "landing_hotspots", Json::parse(bad));
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(refused.text.starts_with("invalid args `works` for command `landing_hotspots`: ")) << refused.text;
  }
  // The list itself is required too: a lone work not wrapped in an array fails, and so does a call
  // without "works".
  EXPECT_FALSE(testing::call_command(d, "landing_hotspots", Json::parse(R"({"works":{"project":"web"}})")).ok);
  EXPECT_FALSE(testing::call_command(d, "landing_hotspots", Json::object()).ok);
}

}  // namespace
}  // namespace ondrel::hotspot_hints
