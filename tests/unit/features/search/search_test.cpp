// The project search against the companion stand-in: the tool's arguments
// per mode, the lines around text hits, the service and the command line,
// the request checks and a search that a newer one replaced.
#include "features/search/search.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"

namespace ondrel::search {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

TEST(SearchRequest, PatternsAndArguments) {
  // The three flags are regex, case and word, in this order. Plain text is escaped, and without
  // the case flag (?i) is put in front.
  EXPECT_EQ(build_text_pattern("a.b(c)", false, false, false), "(?i)a\\.b\\(c\\)");
  EXPECT_EQ(build_text_pattern("\\.+*?()|[]{}^$-é", false, true, false),
            "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$-é");
  // The group keeps the word bounds around the whole expression; in a pattern such as a|b they
  // would otherwise bind to one branch each.
  EXPECT_EQ(build_text_pattern("a.b", true, true, true), "\\b(?:a.b)\\b");
  // The include is trimmed, and "yes" is not a boolean, so the search still ignores case.
  EXPECT_EQ(*search_tool_arguments("text", "x", Json{{"include", " *.ts "}, {"case", "yes"}}),
            Json::parse(R"({"pattern":"(?i)x","max_results":400,"include":"*.ts"})"));
  // An include that is too long, holds a control character, is no string or is blank is left out,
  // and the search itself goes on.
  for (const Json& include : {Json(std::string(200, 'a')), Json("a\tb"), Json(3), Json("  ")})
    EXPECT_FALSE(search_tool_arguments("text", "x", Json{{"include", include}})->contains("include")) << include.dump();
  EXPECT_EQ(*search_tool_arguments("symbol", "parse", Json()), Json::parse(R"({"action":"symbol","name":"parse"})"));
  EXPECT_EQ(*search_tool_arguments("semantic", "load it", Json()),
            Json::parse(R"({"action":"semantic","query":"load it","top_k":20})"));
  EXPECT_EQ(search_tool_arguments("Text", "x", Json()).error(), "Unknown search mode.");

  // Each hit asks for two lines on either side: 10 gives 8-12 and 42 gives 40-44.
  EXPECT_EQ(line_context_mode({10, 42}), "lines:8-12,40-44");
  EXPECT_EQ(line_context_mode({15, 10}), "lines:8-17");
  EXPECT_EQ(line_context_mode({10, 16}), "lines:8-12,14-18");
  EXPECT_EQ(line_context_mode({1, 2}), "lines:1-4");

  std::vector<Json> hits = {Json{{"line", 1}, {"text", "a"}, {"scope", nullptr}}, Json{{"line", 12}, {"text", "old"}},
                            Json{{"line", "x"}, {"text", "kept"}}};
  apply_line_context(hits, "  1| first\n  2|second\n  10| ten\n  12| total += 1\n  14| after\n  14| again\n");
  EXPECT_EQ(hits[0], Json::parse(R"({"line":1,"text":"first","scope":null,"before":[],"after":[[2,"second"]]})"));
  EXPECT_EQ(hits[1], Json::parse(R"({"line":12,"text":"total += 1","before":[[10,"ten"]],"after":[[14,"again"]]})"));
  // Without a numeric line the hit cannot be placed, so it is left untouched and gets no before or
  // after.
  EXPECT_EQ(hits[2], Json::parse(R"({"line":"x","text":"kept"})"));
}

Json written(const SearchAnswer& a) { return write_record(a); }

// Each mode's hit keeps its keys, their order and a null score as read.
TEST(SearchRequest, HitsAreAnsweredAsRead) {
  const char* hits[] = {
      R"({"line":12,"text":"let x = 1;","scope":null})",
      R"({"line":1,"text":"first","scope":"main","before":[],"after":[[2,"second"]]})",
      R"({"line":42,"text":" fn parse() {","scope":"parse","kind":"fn","snippet":[" fn parse() {"]})",
      R"({"line":10,"text":"fn load() {","scope":"load","kind":"function","score":0.82,"snippet":["fn load() {"]})",
      R"({"line":1,"text":"x :: y","scope":"other","kind":"","score":null,"snippet":[]})",
  };
  for (const char* hit : hits) {
    auto record = search_hit_of(Json::parse(hit));
    ASSERT_TRUE(record) << hit;
    EXPECT_EQ(record_text(*record), Json::parse(hit).dump());
  }
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_data_folder(w.app);
    // The canonical path is needed because tests compare it with the root in the answer, which
    // would differ if the temporary folder lay behind a link.
    project = fs::canonical(w.mkdir("proj")).string();
    w.write("proj/src/conn.rs", "// opens a connection\nuse std::net;\n\nfn open() {\n  connect();\n}\n");
    w.write("proj/src/app.ts", "import { open } from './conn';\nfunction start() {\n  open();\n}\n");
    w.write("proj/notes.md", "Nothing here\n");
  }
  void scenario(Json s, bool service) {
    if (service) s["tool_calls"] = {{"project_root", true}};
    else s["daemon_no_start"] = true;
    w.scenario(s);
    // A handle kept from an earlier scenario would bypass the new one, so it is dropped before
    // connecting.
    forget_service_handle();
    if (service) {
      ASSERT_TRUE(connect_service(true));
    }
  }
  std::vector<Json> tool_calls() const {
    std::vector<Json> out;
    for (const auto& e : w.log())
      if (e.contains("search_tool")) out.push_back(e);
    return out;
  }
  StandinWorld w;
  std::string project;
};

TEST_F(Search, TextHitsGetTheirLinesThroughTheCommandLine) {
  scenario(Json::object(), false);
  // The query is trimmed, its bracket escaped and its case ignored, so it finds "fn open() {". The
  // include keeps out the call in app.ts, which would match as well.
  auto a = run_project_search(project, "text", "  OPEN( ", Json{{"include", "*.rs"}}, 0);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(written(*a)["via"], "cli");
  EXPECT_EQ(written(*a)["root"], project);
  EXPECT_EQ(written(*a)["total"], 1);
  EXPECT_EQ(written(*a)["files"],
            Json::parse(R"([{"path":"src/conn.rs","hits":[{"line":4,"text":"fn open() {","scope":null,
      "before":[[2,"use std::net;"],[3,""]],"after":[[5,"  connect();"],[6,"}"]]}]}])"));
  ASSERT_EQ(tool_calls().size(), 1u);
  EXPECT_EQ(tool_calls()[0]["search_tool"],
            Json::parse(R"({"pattern":"(?i)OPEN\\(","max_results":400,"include":"*.rs"})"));
  EXPECT_EQ(tool_calls()[0]["project_root"], project);

  auto all = run_project_search(project, "text", "open", Json{{"word", true}, {"case", true}}, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(written(*all)["total"], 3);
  EXPECT_EQ(written(*all)["files"].size(), 2u);
}

TEST_F(Search, SymbolAndMeaningThroughTheService) {
  scenario(Json{{"semantic_unindexed", true}}, true);
  auto s = run_project_search(project, "symbol", "open", Json(), 0);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(written(*s)["via"], "service");
  EXPECT_EQ(written(*s)["files"][0]["path"], "src/conn.rs");
  EXPECT_EQ(written(*s)["files"][0]["hits"][0]["kind"], "fn");
  EXPECT_EQ(written(*s)["files"][0]["hits"][0]["line"], 4);
  // Surrounding lines are added to text hits; a symbol hit goes without them.
  EXPECT_FALSE(written(*s)["files"][0]["hits"][0].contains("before"));

  auto m = run_project_search(project, "semantic", "connection", Json(), 0);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(written(*m)["files"][0]["hits"][0]["line"], 1);
  EXPECT_EQ(written(*m)["notes"][0], "The semantic index is not built yet: these results match words, not meaning.");
  // The service's error text loses its "Error:" lead.
  EXPECT_EQ(run_project_search(project, "text", "(", Json{{"regex", true}}, 0).error(),
            "the pattern is not a valid regular expression");
}

TEST_F(Search, RequestErrorsAndToolFailures) {
  scenario(Json::object(), false);
  struct Case {
    std::string cwd, mode, query, error;
  };
  const std::string gone = (w.root / "gone").string();
  // The rows also pin the order of the checks: folder, then query, then mode. The second row has
  // all three wrong and reports the folder; the fourth has a blank query and a wrong mode and
  // reports the query. A NUL after an existing path makes the folder missing instead of being cut
  // off there.
  const Case cases[] = {
      {"", "text", "x", "The project folder is missing."},
      {gone, "nope", "", "The project folder is missing."},
      {project + std::string("\0/gone", 6), "text", "x", "The project folder is missing."},
      {project, "nope", " ", "Type what to search for (one line)."},
      {project, "text", "a\nb", "Type what to search for (one line)."},
      {project, "text", std::string(501, 'q'), "Type what to search for (one line)."},
      {project, "nope", "x", "Unknown search mode."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_project_search(c.cwd, c.mode, c.query, Json(), 0).error(), c.error) << c.query;
  // Every request above was refused before the tool was called.
  EXPECT_TRUE(tool_calls().empty());
  // The tool's own failure, first line of its error output.
  EXPECT_EQ(run_project_search(project, "text", "(", Json{{"regex", true}}, 0).error(),
            "Error: the pattern is not a valid regular expression");
}

TEST_F(Search, ANewerSearchSupersedesAnOlderOne) {
  // The delay keeps the first search waiting in the tool long enough for the second to be
  // announced.
  scenario(Json{{"search_delay_ms", 1500}}, false);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "search"));
  // The latest number is shared by the whole process, so the test counts on from whatever it holds
  // now.
  const uint64_t base = latest_search_seq().load();
  // Runs on a thread of its own, because the call blocks until the tool has answered.
  auto first = std::async(std::launch::async, [&] {
    return testing::call_command(d, "search_run",
                                 {{"cwd", project}, {"mode", "text"}, {"query", "open"}, {"seq", base + 1}});
  });
  // The second call is announced while the first waits for the tool.
  ASSERT_TRUE(ondrel::testing::eventually([&] { return !tool_calls().empty(); }));
  // A higher number replaces the first search. The null opts are accepted like absent ones.
  auto second = testing::call_command(
      d, "search_run", {{"cwd", project}, {"mode", "text"}, {"query", "open"}, {"seq", base + 2}, {"opts", nullptr}});
  EXPECT_TRUE(second.ok) << second.text;
  // The older call does run to its end, but its result is given up for the word "superseded".
  auto older = first.get();
  EXPECT_FALSE(older.ok);
  EXPECT_EQ(older.text, "superseded");
  // Without a number a search is never superseded; a lower one never lowers it.
  EXPECT_TRUE(testing::call_command(d, "search_run", {{"cwd", project}, {"mode", "symbol"}, {"query", "open"}}).ok);
  // The number stands at base + 2 by now, so 1 is lower and must leave it unchanged; otherwise an
  // old search could pass as the newest.
  announce_search(1);
  EXPECT_EQ(latest_search_seq().load(), base + 2);
  // The query is required, so a call without it is refused.
  EXPECT_FALSE(testing::call_command(d, "search_run", {{"cwd", project}, {"mode", "text"}}).ok);
}

}  // namespace
}  // namespace ondrel::search
