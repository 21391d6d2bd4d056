#include "features/intel/knowledge_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::intel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

// Folds success and refusal into one string, so that accepted and refused arguments fit the same
// table.
std::string refusal(const std::string& verb, const Json& args) {
  auto r = knowledge_action_params(verb, args);
  return r ? "(accepted)" : r.error();
}

TEST(IntelKnowledgeRules, ChecksEachVerbsArgumentsInOrder) {
  const std::string cat80(80, 'c'), key120(120, 'k');
  std::string accented;
  // Each round adds one character of two bytes. The 80 characters take 160 bytes and are still
  // accepted, so the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string verb;
    Json args;
    std::string said;
  };
  // The first fault found is the one reported: value, then category, then key, and for relate the
  // relation before its two ends. The second row has no key either, but hears about its value,
  // which is blank since control characters and spaces do not count as text. A bad entry is quoted
  // untrimmed, yet the ends are compared trimmed, so " a/b " equals a/b.
  const std::vector<Case> cases{
      {"remember", Json::array({1}), "Write what Ondrel should know."},
      {"remember", {{"value", " \x01\t\n "}, {"category", "x"}}, "Write what Ondrel should know."},
      {"remember",
       {{"value", "v"}, {"category", cat80 + "c"}, {"key", "k"}},
       "Give a category (one line, at most 80 characters)."},
      {"remember",
       {{"value", "v"}, {"category", "a\tb"}, {"key", "k"}},
       "Give a category (one line, at most 80 characters)."},
      {"remember", {{"value", "v"}, {"category", accented}, {"key", key120}}, "(accepted)"},
      {"edit",
       {{"value", "v"}, {"category", cat80}, {"key", key120 + "k"}},
       "Give a key (one line, at most 120 characters)."},
      {"relate", {{"relation", "Depends_On"}, {"from", "a/b"}, {"to", "c/d"}}, "Unknown relation: Depends_On"},
      {"relate", {{"from", "a/b"}}, "Unknown relation: "},
      {"relate", {{"relation", "supports"}, {"from", " nofold "}, {"to", "c/d"}}, "Not an entry:  nofold "},
      {"relate", {{"relation", "supports"}, {"from", "a/b"}, {"to", " a/b "}}, "An entry cannot relate to itself."},
      {"remove", {{"category", "c"}}, "Give a key (one line, at most 120 characters)."},
      {"forget", {{"category", "c"}, {"key", "k"}}, "Unknown knowledge action: forget"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.verb, c.args), c.said) << c.verb << " " << c.args.dump();

  // A long value is cut, not refused; confidence kept only as a number in [0, 1].
  auto p = knowledge_action_params(
      "remember", {{"value", std::string(4001, 'v')}, {"category", " c "}, {"key", "k"}, {"confidence", 1}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["value"].get<std::string>().size(), 4000u);
  EXPECT_EQ((*p)["category"], "c");
  // The whole number 1 is accepted as a confidence and stored as a floating-point value.
  EXPECT_TRUE((*p)["confidence"].is_number_float());
  // A bad confidence is left out and the rest still accepted; reading through the arrow relies on
  // that.
  for (Json bad : {Json(1.5), Json(-0.1), Json("0.5")})
    EXPECT_FALSE(
        knowledge_action_params("remember", {{"value", "v"}, {"category", "c"}, {"key", "k"}, {"confidence", bad}})
            ->contains("confidence"));
}

TEST(IntelKnowledgeRules, ReadsOutcomesAndWordsTheAnswer) {
  const Json params = {{"category", "decision"}, {"key", "db"}, {"value", "v"}};
  using O = KnowledgeOutcome;
  struct Line {
    std::string verb, text;
    O outcome;
  };
  // The first line that is not blank decides, and it must name the very entry: "Updated [decision]
  // dbx" does not confirm db. The word has to suit the verb as well, so "Remembered" after a
  // remove confirms nothing.
  for (const auto& l : std::vector<Line>{{"remember", "\n  Remembered [decision] db\nmore", O::created},
                                         {"edit", "Remembered [decision] db", O::created},
                                         {"remember", "Updated [decision] db: was x", O::changed},
                                         {"remember", "Updated [decision] dbx", O::unconfirmed},
                                         {"remove", "Removed [decision] db", O::changed},
                                         {"remove", "No fact found: [decision] db", O::not_there},
                                         {"remove", "Remembered [decision] db", O::unconfirmed}})
    EXPECT_EQ(tool_answer_outcome(l.verb, params, l.text), l.outcome) << l.text;

  // The route's fact may name its entry by id or by category and key. A created of false means it
  // existed before; without that field the outcome counts as created.
  EXPECT_EQ(route_answer_outcome("remember", params, {{"fact", {{"id", "decision/db"}}}, {"created", false}}),
            O::changed);
  EXPECT_EQ(route_answer_outcome("remember", params, {{"fact", {{"category", "decision"}, {"key", "db"}}}}),
            O::created);
  EXPECT_EQ(route_answer_outcome("remember", params, {{"fact", {{"id", "decision/other"}}}}), O::unconfirmed);
  EXPECT_EQ(route_answer_outcome("remove", params, {{"id", "decision/db"}, {"removed", false}}), O::not_there);
  const Json rel = {{"from", "a/b"}, {"to", "c/d"}, {"relation", "depends_on"}};
  EXPECT_EQ(route_answer_outcome("relate", rel, {{"edge", {{"from", "a/b"}, {"to", "c/d"}, {"created", false}}}}),
            O::changed);

  Json a = knowledge_action_answer("relate", rel, "socket", O::created, {{"edge", {{"from", "a/b"}}}, {"fact", 1}});
  EXPECT_EQ(
      a.dump(),
      R"({"ok":true,"confirmed":true,"via":"socket","message":"a/b now depends on c/d.","fact":1,"edge":{"from":"a/b"}})");
  a = knowledge_action_answer("remember", params, "socket", O::unconfirmed, {{"fact", 1}});
  EXPECT_EQ(a["message"], "Ondrel did not confirm it; the list shows whether it was saved.");
  // Reading a missing key of a non-const Json adds it as null, so this holds whether fact is
  // absent or null.
  EXPECT_TRUE(a["fact"].is_null());
  // An edit says Saved even when the outcome is created; the verb picks the word.
  EXPECT_EQ(knowledge_action_answer("edit", params, "cli", O::created, Json())["message"], "Saved decision/db.");
  EXPECT_EQ(knowledge_action_answer("remove", params, "cli", O::not_there, Json())["message"],
            "decision/db was not there.");
}

TEST(IntelKnowledgeRules, ChoosesTheRoutePerVerb) {
  EXPECT_EQ(knowledge_action_routes(std::nullopt).dump(),
            R"({"remember":"tool","edit":"tool","relate":null,"remove":"tool"})");
  // The tools listed do not include ctx_knowledge, so remember and edit have no way through.
  // relate has its route and goes by socket. remove has a route too, but its own command entry
  // allows cli alone, and that rules the socket out.
  Json caps = Json::parse(R"({"routes":[{"kind":"knowledge.related"},{"kind":"knowledge.removed"}],
    "commands":{"knowledge":[{"verb":"removed"},{"verb":"remove","via":["cli"]}]},
    "server":{"tools":{"names":["ctx_search"]}}})");
  EXPECT_EQ(knowledge_action_routes(caps).dump(), R"({"remember":null,"edit":null,"relate":"socket","remove":null})");
  // The same rule for relate: a via list without the socket overrides the route that was enough a
  // moment ago.
  caps["commands"]["knowledge"].push_back({{"verb", "relate"}, {"via", Json::array({"cli"})}});
  EXPECT_TRUE(knowledge_action_routes(caps)["relate"].is_null());
}

constexpr const char* kKnowledgeRoutes = R"([
  {"kind":"knowledge.remembered","method":"POST","path":"/v1/local/knowledge/remembered","params":["project_root"]},
  {"kind":"knowledge.edited","method":"POST","path":"/v1/local/knowledge/edited","params":["project_root"]},
  {"kind":"knowledge.related","method":"POST","path":"/v1/local/knowledge/related","params":["project_root"]},
  {"kind":"knowledge.removed","method":"POST","path":"/v1/local/knowledge/removed","params":["project_root"]}])";

struct ActionWorld : StandinWorld {
  ActionWorld() {
    project = mkdir("proj").string();
    EXPECT_TRUE(register_feature(d, "intel"));
  }
  // Returns the raw answer, because refusals are read from its text and successes from its value.
  testing::CommandAnswer act(const std::string& verb, Json args) {
    return testing::call_command(d, "intel_knowledge", {{"cwd", project}, {"verb", verb}, {"args", std::move(args)}});
  }
  Dispatcher d;
  std::string project;
};

TEST(IntelKnowledgeActions, ThroughTheDaemonsRoutes) {
  ActionWorld w;
  w.scenario({{"routes", Json::parse(kKnowledgeRoutes)}});
  ASSERT_TRUE(connect_service(true));
  const Json fact = {{"category", "decision"}, {"key", "db"}, {"value", "Use WAL"}};
  // Each call builds on the one before: the first remember creates the entry, the second updates
  // it, the second relate finds the edge in place, and the second remove finds nothing. That last
  // one is still confirmed, since the daemon did say so.
  auto first = w.act("remember", fact).value();
  EXPECT_EQ(first["message"], "Remembered decision/db.");
  EXPECT_EQ(first["via"], "socket");
  EXPECT_EQ(first["fact"]["text"], "Use WAL");
  EXPECT_EQ(w.act("remember", fact).value()["message"], "Updated decision/db.");
  EXPECT_EQ(w.act("edit", {{"category", "decision"}, {"key", "db"}, {"value", "Use WAL2"}}).value()["message"],
            "Saved decision/db.");
  const Json rel = {{"from", "decision/db"}, {"to", "gotcha/locks"}, {"relation", "depends_on"}};
  EXPECT_EQ(w.act("relate", rel).value()["message"], "decision/db now depends on gotcha/locks.");
  EXPECT_EQ(w.act("relate", rel).value()["message"], "decision/db already depends on gotcha/locks.");
  EXPECT_EQ(w.act("remove", {{"category", "decision"}, {"key", "db"}}).value()["message"], "Removed decision/db.");
  auto again = w.act("remove", {{"category", "decision"}, {"key", "db"}}).value();
  EXPECT_EQ(again["message"], "decision/db was not there.");
  EXPECT_EQ(again["confirmed"], true);
  // Nothing reached the tool's command line.
  EXPECT_TRUE(w.runs({"call"}).empty());

  // A policy refusal and a vanished entry are sentences of their own.
  w.scenario(
      {{"routes", Json::parse(kKnowledgeRoutes)},
       {"route_bodies",
        {{"knowledge.remembered",
          {{"status", 403},
           {"body",
            R"({"contract":"local-read/1","kind":"error","error":{"code":"withheld","message":"Secrets stay out"}})"}}},
         {"knowledge.edited",
          {{"status", 404}, {"body", R"({"contract":"local-read/1","error":{"code":"not_found"}})"}}}}}});
  // The 403 with code withheld keeps the daemon's own message behind a fixed opening; the 404 with
  // not_found gets a fixed sentence.
  EXPECT_EQ(w.act("remember", fact).text, "Ondrel's policy did not allow it: Secrets stay out");
  EXPECT_EQ(w.act("edit", fact).text, "That entry is not there any more.");
  // The remembered route would answer 403 here, so hearing about the category shows that arguments
  // are checked first.
  EXPECT_EQ(w.act("remember", {{"value", "x"}}).text, "Give a category (one line, at most 80 characters).");
}

TEST(IntelKnowledgeActions, ADaemonWithoutTheToolLeavesItToTheCommandLine) {
  ActionWorld w;
  w.scenario({{"tool_calls", {{"project_root", true}}},
              {"intel_tool_outcomes",
               {{"ctx_knowledge:remember", {{"status", 404}, {"raw", "{}"}, {"out", "Remembered [decision] db\n"}}}}}});
  auto a = w.act("remember", {{"category", "decision"}, {"key", "db"}, {"value", "Use WAL"}}).value();
  EXPECT_EQ(a["message"], "Remembered decision/db.");
  // After the 404 the printed line "Remembered [decision] db" decides the outcome. via reads
  // service here, not cli as in the test without a daemon, so the log of call runs is what shows
  // that the command line was used.
  EXPECT_EQ(a["via"], "service");
  EXPECT_FALSE(w.runs({"call"}).empty());
}

TEST(IntelKnowledgeActions, WithoutTheDaemonTheToolRunsThroughTheCommandLine) {
  ActionWorld w;
  w.scenario({{"daemon_no_start", true}});
  const Json fact = {{"category", "decision"}, {"key", "it's"}, {"value", "Use WAL"}, {"confidence", 0.5}};
  auto a = w.act("remember", fact).value();
  EXPECT_EQ(a["message"], "Remembered decision/it's.");
  EXPECT_EQ(a["via"], "cli");
  auto call = w.log();
  auto sent = std::find_if(call.begin(), call.end(), [](const Json& e) { return e.contains("tool_call"); });
  ASSERT_NE(sent, call.end());
  // The arguments travel as JSON with the verb added as action, so the apostrophe in the key
  // arrives unchanged.
  EXPECT_EQ((*sent)["arguments"].dump(),
            R"({"action":"remember","category":"decision","key":"it's","value":"Use WAL","confidence":0.5})");
  EXPECT_EQ((*sent)["project_root"], w.project);
  EXPECT_EQ(w.act("edit", fact).value()["message"], "Saved decision/it's.");
  EXPECT_EQ(w.act("remove", fact).value()["message"], "Removed decision/it's.");
  EXPECT_EQ(w.act("remove", fact).value()["message"], "decision/it's was not there.");
  // relate has no tool to fall back on: without capabilities its route is null, and it is refused
  // while the other three verbs work.
  EXPECT_EQ(w.act("relate", {{"from", "a/b"}, {"to", "c/d"}, {"relation", "supports"}}).text,
            "Ondrel on this host does not offer that yet.");

  w.scenario({{"daemon_no_start", true},
              {"intel_tool_outcomes", {{"ctx_knowledge:remember", {{"err", "Error: store locked\n"}, {"exit", 1}}}}}});
  // The "Error: " in front and the line feed at the end are taken off the tool's message.
  EXPECT_EQ(w.act("remember", fact).text, "Nothing was changed: store locked");
  // Building the zero byte from a count keeps it in the path. The null args lack a category and
  // key, yet the folder is what is reported, so it is checked before them.
  for (const std::string& cwd : {w.project + "/nope", w.project + std::string(1, '\0') + "x"})
    EXPECT_EQ(testing::call_command(w.d, "intel_knowledge", {{"cwd", cwd}, {"verb", "remove"}, {"args", nullptr}}).text,
              "The project folder is missing.");
}

// `args` may hold any JSON value, null included, but must be there.
TEST(IntelCommands, ArgsIsARequiredKey) {
  ActionWorld w;
  // The folder is missing on purpose: a call that passes the key check stops there, so no row
  // needs a working tool.
  const std::string gone = w.project + "/nope";
  struct Case {
    const char* command;
    Json body;
    std::string text;
  } cases[] = {
      {"intel_knowledge",
       {{"cwd", gone}, {"verb", "remember"}},
       "invalid args `args` for command `intel_knowledge`: command intel_knowledge missing required key args"},
      {"intel_read",
       {{"cwd", gone}, {"tool", "ctx_compose"}},
       "invalid args `args` for command `intel_read`: command intel_read missing required key args"},
      {"intel_knowledge", {{"cwd", gone}, {"verb", "remember"}, {"args", nullptr}}, "The project folder is missing."},
      {"intel_read", {{"cwd", gone}, {"tool", "ctx_compose"}, {"args", nullptr}}, "The project folder is missing."},
      {"intel_read", {{"cwd", gone}, {"tool", "ctx_compose"}, {"args", "text"}}, "The project folder is missing."},
  };
  // Each row fails, so the text alone tells whether the missing key or the missing folder stopped
  // the call.
  for (const auto& c : cases) {
    auto a = testing::call_command(w.d, c.command, c.body);
    EXPECT_FALSE(a.ok) << c.body.dump();
    EXPECT_EQ(a.text, c.text) << c.body.dump();
  }
}

}  // namespace
}  // namespace ondrel::intel
