#include "features/intel/graph.hpp"

#include <gtest/gtest.h>

#include <string>

#include "features/cloud/account_scope.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::intel {
namespace {

using testing::SshRig;
using testing::StandinWorld;

// One run's answer as the command writes it.
Json relations(bool succeeded, std::string_view out, std::string_view err, const std::string& id) {
  return write_record(load_knowledge_relations(succeeded, out, err, id));
}

// Keeps the nodes' order, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const Json& graph) {
  std::vector<std::string> out;
  for (const auto& n : graph["nodes"]) out.push_back(n["id"]);
  return out;
}

TEST(RelationGraph, OrdersNodesAndKeepsOnlyEdgesBetweenKeptNodes) {
  // A distance must be a whole number from zero up. That of x is 1.5, so its hop of 3 counts and
  // it sorts after a at 2; the -1 of y counts as none, which puts it last with c. Ties go by byte
  // order, so B comes before b.
  std::map<std::string, Json> nodes{{"a", {{"distance", 2}}},  {"b", {{"hop", 1}}},
                                    {"c", Json::object()},     {"x", {{"distance", 1.5}, {"hop", 3}}},
                                    {"y", {{"distance", -1}}}, {"B", {{"hop", 1}}}};
  auto pairs = relation_node_distances(nodes);
  sort_relation_nodes(pairs);
  std::vector<std::string> order;
  for (const auto& [id, d] : pairs) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "b", "a", "x", "c", "y"}));
  std::unordered_set<std::string> kept{"a", "b"};
  EXPECT_TRUE(edge_within_nodes(kept, {{"from", "a"}, {"to", "b"}}));
  EXPECT_FALSE(edge_within_nodes(kept, {{"from", "a"}, {"to", 1}}));
  EXPECT_FALSE(edge_within_nodes(kept, {{"from", "a"}, {"to", "z"}}));
}

TEST(RelationGraph, FindsTheAnswerBehindBannersAndNormalisesIt) {
  // The banner's braces and the unfinished object must be passed over, and the text after the
  // closing brace ignored.
  const std::string out = std::string("warning: {not json} here\n{\"half\": \n") +
                          R"({"contract":" related/1 ","root":"decisions/db","depth":2,
      "nodes":[{"id":"decisions/db","kind":"decision","value":"Use WAL"},{"id":"c","distance":7},{"id":"b","distance":2},
               {"id":"one","kind":"anchor","file":"a.py","symbol":"f"},{"kind":"fact"}],
      "edges":[{"source":"decisions/db","target":"b","type":"Depends On"},{"from":"decisions/db","to":"b","rel":"depends-on"},
               {"from":"b","to":"b"},{"from":"b"},{"from":"c","to":"task#12"}]} trailing)";
  Json g = relations(true, out, "", "decisions/db");
  ASSERT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["contract"], "related/1");
  EXPECT_EQ(g["depth"], 2);
  // The root comes first, then b at 2 and c at 7, then the nodes without a distance. The node
  // without an id is dropped, and task#12, known from an edge alone, gets a node of its own.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"decisions/db", "b", "c", "one", "task#12"}));
  // Five edges become two. "Depends On" and "depends-on" both normalise to depends_on, so the
  // second is a duplicate; the edge from b to itself and the one without a target are dropped; a
  // missing relation becomes related_to.
  EXPECT_EQ(g["edges"].dump(),
            R"([{"from":"decisions/db","to":"b","rel":"depends_on"},{"from":"c","to":"task#12","rel":"related_to"}])");
  EXPECT_EQ(g["nodes"][0]["kind"], "fact");
  EXPECT_EQ(g["nodes"][0]["label"], "Use WAL");
  EXPECT_EQ(g["nodes"][3]["label"], "f \u00b7 a.py");
  EXPECT_EQ(g["nodes"][4]["label"], "#12");
  EXPECT_EQ(g["truncated"], false);

  // Ids may hold a line feed; two different edges stay two.
  Json lf = relations(true, R"({"edges":[{"from":"a\nb","to":"c"},{"from":"a","to":"b\nc"}]})", "", "r/r");
  // Joined by a line feed, both pairs would give the same text, a, b and c on three lines, so a
  // key built that way would merge them.
  EXPECT_EQ(lf["edges"].size(), 2u) << lf.dump();
  EXPECT_EQ(ids(lf), (std::vector<std::string>{"r/r", "a\nb", "c", "a", "b\nc"}));

  // With neither root nor nodes in the answer, the requested id becomes the root and gets a node.
  Json only = relations(true, R"({"contract":"x"})", "", "a/b");
  EXPECT_EQ(only.dump(), R"({"ok":true,"contract":"x","root":"a/b","depth":null,)"
                         R"("nodes":[{"kind":"fact","id":"a/b","label":"a/b"}],"edges":[],"truncated":false})");
}

TEST(RelationGraph, AnswerSearchPassesOverNoiseThatOnlyLooksLikeJson) {
  struct Case {
    const char* name;
    std::string out;
    bool found;
  };
  std::string many_half;
  // No object or bracket opened here is closed, so the answer sits behind 200,000 open levels. A
  // search that parsed to the end of the text from each brace would take quadratic time.
  for (int i = 0; i < 100000; ++i) many_half += "{\"half\": [1, 2, \n";  // more near-objects than any parse cap
  std::string deep(200, '[');
  const Case cases[] = {
      {"nested inside a plain object", R"({"data": {"kind": "knowledge.related", "root": "a/b"}})", true},
      {"key after a nested value", R"({"x": {"y": [1, {"z": null}]}, "edges": []})", true},
      {"escaped key", R"({"\u006bind": "knowledge.related"})", true},
      {"an unfinished object", R"({"contract": "x", )", false},
      {"a bad escape", R"({"contract": "\q"})", false},
      {"a control character in a string", std::string("{\"contract\": \"a\tb\"}"), false},
      {"plain objects only", R"({"a": 1} {"b": [true, false, null, -1.5e3]})", false},
      {"100,000 near-objects before the answer", many_half + R"({"contract": "x"})", true},
      {"nesting deeper than the parser allows", "{\"edges\": " + deep, false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_relations_answer(c.out).has_value(), c.found) << c.name;
}

TEST(RelationGraph, CapsAt400NodesWithoutDanglingEdges) {
  Json nodes = Json::array(), edges = Json::array();
  // The root and 450 nodes make 451. The 400 kept are the root and the nodes at distances 0 to
  // 398, n/1000 to n/1398, so 399 edges still have both ends.
  for (int i = 0; i < 450; ++i) {
    nodes.push_back({{"id", "n/" + std::to_string(1000 + i)}, {"distance", i}});
    edges.push_back({{"from", "root/r"}, {"to", "n/" + std::to_string(1000 + i)}});
  }
  Json g = relations(true, Json{{"edges", edges}, {"nodes", nodes}}.dump(), "", "root/r");
  EXPECT_EQ(g["nodes"].size(), 400u);
  EXPECT_EQ(g["edges"].size(), 399u);
  EXPECT_EQ(g["truncated"], true);
  // Comparing ids as text works because each number has four digits.
  for (const auto& e : g["edges"]) EXPECT_LT(e["to"].get<std::string>(), "n/1399") << e.dump();
}

TEST(RelationGraph, NodeObjectsFromIdsAlone) {
  struct Case {
    std::string id;
    std::string expect;  // kind, then the keys that matter
  };
  // A file id splits at its last # if there is text on both sides: a.rs#x#y gives path a.rs#x and
  // symbol y, but #x and x# stay whole as file paths. The symbol id splits at its last double
  // colon. Among ids without a known prefix, the one with a slash is a fact and readme is other.
  const std::vector<Case> cases{
      {"file:src/a.rs#main",
       R"({"kind":"symbol","path":"src/a.rs","symbol":"main","id":"file:src/a.rs#main","label":"main · src/a.rs"})"},
      {"file:#x", R"({"kind":"file","path":"#x","id":"file:#x","label":"#x"})"},
      {"symbol:lib::io::parse",
       R"({"kind":"symbol","path":"lib::io","symbol":"parse","id":"symbol:lib::io::parse","label":"parse · lib::io"})"},
      {"file:a.rs#x#y", R"({"kind":"symbol","path":"a.rs#x","symbol":"y","id":"file:a.rs#x#y","label":"y · a.rs#x"})"},
      {"file:x#", R"({"kind":"file","path":"x#","id":"file:x#","label":"x#"})"},
      {"task:#12", R"({"kind":"task","number":12,"id":"task:#12","label":"#12"})"},
      {"task:abc", R"({"kind":"task","id":"task:abc","label":"task:abc"})"},
      {"doc:intro", R"({"kind":"doc","page":"intro","id":"doc:intro","label":"intro"})"},
      {"decisions/db", R"({"kind":"fact","id":"decisions/db","label":"decisions/db"})"},
      {"readme", R"({"kind":"other","id":"readme","label":"readme"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_node_object(c.id, nullptr).dump(), c.expect) << c.id;
  Json weird = {{"id", "two"}, {"kind", "weird"}, {"title", " \n "}};
  EXPECT_EQ(graph_node_object("two", &weird)["kind"], "other");
  Json long_text = {{"text", std::string(1000, 'w')}};
  auto label = graph_node_object("a/b", &long_text)["label"].get<std::string>();
  // The limit of 400 counts characters and includes the ellipsis: 399 letters and one U+2026,
  // which is 402 bytes in UTF-8.
  EXPECT_EQ(label, std::string(399, 'w') + "\u2026");
  // Text that is blank once collapsed does not become an empty label; the id is used instead.
  Json blank = {{"text", " \n\n "}};
  EXPECT_EQ(graph_node_object("a/b", &blank)["label"], "a/b");
  EXPECT_EQ(collapse_and_clip("  a \t\n b  ", 240), "a b");
}

TEST(RelationGraph, SaysWhyThereIsNoGraph) {
  EXPECT_EQ(relations(false, "", "error: unrecognized subcommand 'related'", "a/b")["reason"],
            "Relations need a newer Ondrel.");
  EXPECT_EQ(relations(true, "", "", "a/b")["reason"], "Ondrel printed no relations.");
  // The reason comes from the error output when there is some, collapsed to one line; with both
  // outputs blank, a failed run gets this general sentence.
  EXPECT_EQ(relations(false, " \n", "", "a/b")["reason"], "ondrel knowledge related failed");
  EXPECT_EQ(relations(false, "", "\n  disk   full \n", "a/b")["reason"], "disk full");
  // An unknown id is an answer, not a failure: ok stays true, and missing tells it apart from an
  // entry without relations.
  Json missing = relations(true, R"({"kind":"error","error":{"code":"not_found"}})", "", "a/b");
  EXPECT_EQ(
      missing.dump(),
      R"({"ok":true,"reason":"Ondrel has no entry with this id.","root":"a/b","nodes":[],"edges":[],"missing":true})");
  EXPECT_EQ(relations(true, R"({"kind":" error "})", "", "a/b").dump(),
            R"({"ok":false,"reason":"Ondrel did not answer.","nodes":[],"edges":[]})");
  struct Case {
    const char* out;
    const char* reason;
  };
  // The code is trimmed and looked at before the message, so not_found gets its own sentence
  // although the tool said "gone". A blank message falls back to the general one.
  for (const auto& c : {
           Case{R"({"kind":"error","error":{"message":"  "}})", "Ondrel did not answer."},
           Case{R"({"kind":"error","error":{"code":"busy","message":" index\n locked "}})", "index locked"},
           Case{R"({"kind":"error","error":{"code":" not_found ","message":"gone"}})",
                "Ondrel has no entry with this id."},
       })
    EXPECT_EQ(relations(true, c.out, "", "a/b")["reason"], c.reason) << c.out;
}

struct GraphWorld : StandinWorld {
  GraphWorld() {
    // Must be set before the scenario is written, since the seed is keyed by the project path.
    project = mkdir("proj").string();
    EXPECT_TRUE(register_feature(d, "intel"));
    testing::hand_host_files(d, files, data);
    forget_graph_cache_for_tests();
    reset_account_scope_for_tests();
    scenario({{"daemon_no_start", true},
              {"knowledge_seed",
               {{project,
                 {{{"category", "decision"}, {"key", "it's"}, {"value", "Use WAL"}},
                  {{"category", "gotcha"}, {"key", "locks"}, {"value", "Readers wait"}}}}}}});
  }
  ~GraphWorld() {
    forget_graph_cache_for_tests();
    reset_account_scope_for_tests();
  }
  Json related(Json extra) {
    // Entries in extra replace the default, so a test can pass a cwd of its own.
    Json body = {{"cwd", project}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return testing::call_command(d, "knowledge_related", body).value();
  }
  // Counts from the start of the world, so the tests compare running totals.
  size_t tool_runs() const { return runs({"knowledge", "related"}).size(); }
  HostFileService files;
  Dispatcher d;
  std::string project;
};

TEST(KnowledgeRelated, RunsTheToolOncePerHalfMinuteAndChecksItsArguments) {
  GraphWorld w;
  Json g = w.related({{"id", " decision/it's "}});
  ASSERT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["root"], "decision/it's");
  EXPECT_EQ(g["nodes"][0]["label"], "Use WAL");
  auto run = w.runs({"knowledge", "related"});
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["argv"].dump(), R"(["knowledge","related","decision/it's","--json","--depth","2"])");
  // The id is trimmed and a missing depth means 2, so this call and the next match the first one
  // and are served from the cache.
  w.related({{"id", "decision/it's"}});
  w.related({{"id", "decision/it's"}, {"depth", 2}});
  EXPECT_EQ(w.tool_runs(), 1u);
  w.related({{"id", "decision/it's"}, {"force", true}});
  EXPECT_EQ(w.tool_runs(), 2u);
  // Depth is clamped to 1 to 3: 0 runs as 1 and 7 as 3. Each has its own cache entry, so both
  // calls reach the tool.
  w.related({{"id", "decision/it's"}, {"depth", 0}});
  w.related({{"id", "decision/it's"}, {"depth", 7}});
  auto depths = w.runs({"knowledge", "related"});
  EXPECT_EQ(depths[2]["argv"][5], "1");
  EXPECT_EQ(depths[3]["argv"][5], "3");
  EXPECT_EQ(w.related({{"id", "gone/x"}})["missing"], true);

  // Another account's answer is not served.
  note_connected_account({{"ok", true}, {"connected", true}, {"account", "ada"}}, account_generation());
  note_connected_account({{"ok", true}, {"connected", true}, {"account", "someone-else"}}, account_generation());
  w.related({{"id", "decision/it's"}});
  // The total is one first run, one forced, two for the other depths, one for gone/x and one after
  // the account changed.
  EXPECT_EQ(w.tool_runs(), 6u);

  for (const std::string& bad : {std::string(301, 'a'), std::string("-a/b"), std::string("a/\tb")})
    EXPECT_EQ(w.related({{"id", bad}})["reason"], "Not a knowledge id (category/key).");
  // 300 characters is the longest id accepted; 301 was refused above.
  EXPECT_EQ(w.related({{"id", std::string(300, 'a')}})["ok"], true);
  // A bad host is answered with a reason, but a depth of 256 fails the call itself instead of
  // being clamped like 7.
  EXPECT_EQ(w.related({{"id", "a/b"}, {"host", "-oProxy"}})["reason"], "invalid host");
  EXPECT_EQ(testing::call_command(w.d, "knowledge_related", {{"cwd", w.project}, {"id", "a/b"}, {"depth", 256}}).ok,
            false);
  // The explicit length of 2 keeps the zero byte in the path; without it the string would be empty
  // and name the real project folder.
  for (const std::string& gone : {w.project + "/gone", w.project + std::string("\0x", 2)})
    EXPECT_EQ(w.related({{"id", "a/b"}, {"cwd", gone}})["reason"], "folder not found");

  // An unavailable answer is never kept.
  w.scenario({{"daemon_no_start", true}, {"related_err", "error: unrecognized subcommand\n"}, {"related_exit", 2}});
  EXPECT_EQ(w.related({{"id", "x/y"}})["reason"], "Relations need a newer Ondrel.");
  w.related({{"id", "x/y"}});
  EXPECT_EQ(w.runs({"knowledge", "related", "x/y"}).size(), 2u);

  // An answer cut at the runner's output cap is no graph, though a record
  // inside it reads like one; it is not kept either.
  w.scenario({{"daemon_no_start", true},
              {"related_out", R"({"root":"r/oot","nodes":[{"id":"n/0","kind":"fact"}],"pad":")"},
              {"related_pad", 17u << 20}});
  // The padding is 17 times 1,048,576 bytes. The outer object is cut before it closes, yet the
  // node inside is complete and has a kind key, so the cut itself must rule the output out.
  EXPECT_EQ(w.related({{"id", "r/oot"}}).dump(),
            R"({"ok":false,"reason":"ondrel knowledge related failed","nodes":[],"edges":[]})");
  w.related({{"id", "r/oot"}});
  EXPECT_EQ(w.runs({"knowledge", "related", "r/oot"}).size(), 2u);
}

TEST(KnowledgeRelated, OnTheRigHostWithItsAnchorPreview) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  HostFileService host_files;
  forget_graph_cache_for_tests();
  const std::string dir = rig->home() + "/" + rig->scratch() + "/kg";
  const std::string standin = (std::filesystem::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  // This replaces ondrel and deletes ~/.ondrel in the rig account's home. The cp reads the build
  // folder's path on the host, so the host must see that folder too. The -outside file is a
  // sibling of the project, which lets ../kg-outside name an existing file beyond it.
  rig->host_bash("mkdir -p ~/.local/bin " + dir + "/src && cp '" + standin +
                 "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel && printf 'fn a() {}\\n' > " + dir +
                 "/src/a.rs && printf x > " + dir + "-outside && ln -sf /etc/hostname " + dir + "/out");
  const std::string answer =
      R"({"root":"a/b","nodes":[{"id":"a/b","value":"On the host"}],"edges":[{"from":"a/b","to":"file:src/a.rs#a"}]})";
  // The quoted end mark keeps the shell from expanding anything in the JSON, and dump writes line
  // feeds as escapes, so the record stays on one line.
  rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" +
                 Json{{"related_out", "Loading {index}...\n" + answer + "\n"}}.dump() + "\nEOF_S");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "intel"));
  testing::hand_host_files(d, host_files);
  Json g =
      testing::call_command(d, "knowledge_related", {{"cwd", dir}, {"id", "a/b"}, {"host", SshRig::kAlias}}).value();
  ASSERT_EQ(g["ok"], true) << g.dump();
  // The second node is named by the edge alone, not by the tool's node list.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"a/b", "file:src/a.rs#a"}));
  EXPECT_EQ(g["nodes"][0]["label"], "On the host");
  auto preview = [&](const std::string& path) {
    return testing::call_command(d, "knowledge_anchor_file", {{"cwd", dir}, {"path", path}, {"host", SshRig::kAlias}})
        .value();
  };
  EXPECT_EQ(preview("src/a.rs")["content"], "fn a() {}\n");
  EXPECT_EQ(preview("../kg-outside")["reason"], "Outside the project folder.");
  // The host's file service does not follow the link out: no content either way.
  EXPECT_EQ(preview("out")["ok"], false);
  EXPECT_FALSE(preview("out").contains("content"));
  EXPECT_EQ(testing::call_command(d, "knowledge_related",
                                  {{"cwd", dir + "/gone"}, {"id", "a/b"}, {"host", SshRig::kAlias}})
                .value()["reason"],
            "folder not found on the host");
  // The closing true makes the cleanup count as a success even when a removal fails.
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel " + dir + " " + dir + "-outside; true");
  forget_graph_cache_for_tests();
}

}  // namespace
}  // namespace ondrel::intel
