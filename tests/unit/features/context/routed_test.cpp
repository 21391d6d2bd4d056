// Routed reads of a project's documents (daemon route first, command line
// second) against the stand-in `ondrel`, the contract checks, and the small
// operations other features call.
#include "features/context/routed.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "features/context/fingerprints.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
using namespace ondrel::context;
using K = RoutedAnswer::Kind;

const Json kLayersRoute = {{{"kind", "policies.layers"},
                            {"method", "GET"},
                            {"path", "/v1/local/policy/layers"},
                            {"params", {"project_root"}}}};
const Json kCliVerbs = {{"policy", {{{"verb", "layers"}, {"via", {"cli"}}}}}};

RoutedAnswer layers(const std::string& root) {
  return run_routed_ondrel_query("policies.layers", "policy", "layers", "policy layers", root);
}

TEST(RoutedQuery, ChecksAndParsing) {
  // The first line that is a JSON object is the command line's answer.
  for (const auto& [out, want] : {std::pair{"progress\r\n{\"kind\":\"a\"}\n{\"kind\":\"status\"}\n", R"({"kind":"a"})"},
                                  std::pair{"[1]\n\"x\"\n{bad\n", ""}}) {
    // In the first case the progress line is no JSON and is passed over, then {"kind":"a"} wins
    // over the later object. In the second, an array, a string and a broken object all fail to
    // count, so there is no value and the comparison sees empty text.
    auto got = parse_json_lines(out);
    EXPECT_EQ(got ? got->dump() : "", want) << out;
  }
  EXPECT_EQ(parse_trimmed_json(" \n {\"a\":1}\n ")->at("a"), 1);
  // Unlike the line parser, this one takes the trimmed text as a whole, so a word after the object
  // spoils it.
  EXPECT_FALSE(parse_trimmed_json("{\"a\":1} more"));
  EXPECT_EQ(check_local_read_contract(std::nullopt).sentence, "Ondrel answered something else.");
  EXPECT_EQ(check_local_read_contract(Json{{"kind", "x"}}).sentence, "Ondrel answered something else.");
  EXPECT_EQ(check_local_read_contract(Json{{"contract", "local-read/1"}, {"error", {{"message", "No way."}}}}).sentence,
            "No way.");
  // An error given as text is the message, cleaned.
  EXPECT_EQ(check_local_read_contract(Json{{"contract", "local-read/1"}, {"error", " Not known here.\x07"}}).sentence,
            "Not known here.");
  // The kind "p" is not judged here; comparing it with the wanted one is check_answer_kind's part.
  EXPECT_EQ(check_local_read_contract(Json{{"contract", "local-read/1"}, {"kind", "p"}}).kind, K::answered);
  EXPECT_EQ(check_answer_kind(Json{{"kind", "other"}}, "p").sentence,
            "Ondrel answered with something the app does not recognise; nothing was used.");
  EXPECT_EQ(json::dump(write_record(route_answer({}, "Not here."))),
            R"({"available":false,"why":"Not here.","code":"not_offered"})");
  EXPECT_FALSE(route_kind_offered(Json{{"routes", "x"}}, "a"));
}

TEST(RoutedQuery, DaemonFirstThenCommandLine) {
  StandinWorld w;
  const std::string root = w.mkdir("it's a project").string();
  const std::string line = "policy layers --json --project-root " + root;
  // No daemon: not offered, although the command line would answer.
  w.scenario(
      {{"daemon_no_start", true},
       {"fail", {{line, {{"out", "{\"contract\":\"local-read/1\",\"kind\":\"policies.layers\"}\n"}, {"exit", 0}}}}}});
  EXPECT_EQ(layers(root).kind, K::not_offered);
  // An empty run list shows the command line was not tried: without the daemon there is no second
  // step.
  EXPECT_TRUE(w.runs({"policy"}).empty());

  // The route fails with an error status: the command line answers (its
  // progress line skipped, its exit status not consulted).
  StandinWorld v;
  const std::string root2 = v.mkdir("p").string();
  v.scenario({{"routes", kLayersRoute},
              {"commands", kCliVerbs},
              {"status", {{"/v1/local/policy/layers", 500}}},
              {"fail",
               {{"policy layers --json --project-root " + root2,
                 {{"out", "working…\n{\"contract\":\"local-read/1\",\"kind\":\"policies.layers\",\"n\":1}\n"},
                  {"exit", 3}}}}}});
  auto a = layers(root2);
  ASSERT_EQ(a.kind, K::answered) << a.sentence;
  // n is found in the command's output alone, so it proves where the answer came from.
  EXPECT_EQ(a.doc["n"], 1);
}

// A 500 sends the query on to the command line, but a 200 whose body cannot be read is final. The
// verb is offered here too, so the empty run list is a choice and not a lack of means.
TEST(RoutedQuery, UnreadableDaemonBodyRunsNothing) {
  StandinWorld w;
  const std::string root = w.mkdir("p").string();
  w.scenario({{"routes", kLayersRoute},
              {"commands", kCliVerbs},
              {"route_bodies", {{"policies.layers", {{"status", 200}, {"body", "not json"}}}}}});
  auto a = layers(root);
  EXPECT_EQ(a.kind, K::failed);
  EXPECT_EQ(a.sentence, "Ondrel answered something else.");
  EXPECT_TRUE(w.runs({"policy"}).empty());
  // Answered through the route.
  w.scenario({{"routes", kLayersRoute}, {"commands", kCliVerbs}});
  auto ok = layers(root);
  ASSERT_EQ(ok.kind, K::answered) << ok.sentence;
  EXPECT_EQ(ok.doc["kind"], "policies.layers");
}

TEST(Fingerprints, AccountPiecesAndUndoRefs) {
  // The letter before the equals sign is the label passed in, followed by twelve characters
  // derived from the id; without an id there is no piece.
  auto piece = account_piece("o", std::string("org-42"));
  EXPECT_EQ(piece, "o=a137f3fcce60");
  EXPECT_NE(piece, account_piece("u", std::string("org-42")));
  EXPECT_FALSE(account_piece("i", std::nullopt));
  // A number gets a name when its flag is true: 1 is left out, 2 and 7 end up as undo-2 and undo-7
  // in the order given.
  EXPECT_EQ(undo_ref_names({{1, false}, {2, true}, {7, true}}, "s-1"),
            (std::vector<std::string>{"refs/ondrel/turns/s-1/undo-2", "refs/ondrel/turns/s-1/undo-7"}));
  EXPECT_TRUE(undo_ref_names({{1, false}}, "s").empty());
}

}  // namespace
}  // namespace ondrel
