#include "features/intel/reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"

namespace ondrel::intel {
namespace {

using testing::StandinWorld;

// Gives the arguments that would be sent, or the refusal, as one text. The folder is fixed at
// "/p", so any other path in a result would have come from the caller.
std::string sent(const std::string& tool, const Json& args) {
  auto r = read_call_arguments(tool, args, "/p");
  return r ? r->dump() : r.error();
}

TEST(IntelReadRules, PassesOnlyReadingCallsAndTheirKeys) {
  struct Case {
    std::string tool;
    Json args;
    std::string out;
  };
  // That is 2501 bytes with a control character in front. The result below is 2000 letters, so the
  // control character is gone and takes no place in the kept text.
  const std::string long_query = "\x01" + std::string(2500, 'q');
  // Keys the tool does not take are dropped, as are nulls, arrays and objects, while numbers and
  // booleans pass as they are. A project_root from the caller is overwritten: "/elsewhere" becomes
  // "/p", so a call cannot read outside its folder. A missing action reads as empty text, which
  // leaves the double space in the ctx_search refusal. ctx_compose takes no action, so naming one
  // is refused.
  const std::vector<Case> cases{
      {"ctx_search",
       {{"action", "semantic"}, {"query", "x"}, {"top_k", 5}, {"other", 1}, {"path", nullptr}},
       R"({"action":"semantic","query":"x","top_k":5})"},
      {"ctx_search",
       {{"action", "symbol"}, {"name", Json::array({1})}, {"mode", Json::object()}, {"max_results", true}},
       R"({"action":"symbol","max_results":true})"},
      {"ctx_compose", {{"task", " explain\nthis "}}, R"({"task":"explain\nthis","path":"/p"})"},
      {"ctx_compose", {{"task", "x"}, {"action", "run"}}, "ctx_compose run is not a reading call."},
      {"ctx_search", Json::object(), "ctx_search  is not a reading call."},
      {"ctx_index", {{"action", "build"}, {"project_root", "/elsewhere"}}, R"({"action":"build","project_root":"/p"})"},
      {"ctx_graph", {{"action", "status"}}, R"({"action":"status","project_root":"/p"})"},
      {"ctx_shell", {{"action", "run"}}, "ctx_shell run is not a reading call."},
      {"ctx_provider", {{"action", "query"}}, "Provider queries are read as snapshots."},
      {"ctx_provider", {{"action", "configure"}, {"resource", "secrets"}}, "The setup is only shown here."},
      {"ctx_provider", {{"action", "configure"}}, R"({"action":"configure"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent(c.tool, c.args), c.out) << c.tool << " " << c.args.dump();
  auto cut = read_call_arguments("ctx_search", {{"action", "semantic"}, {"query", long_query}}, "/p");
  EXPECT_EQ((*cut)["query"], std::string(2000, 'q'));
}

TEST(IntelReads, ReadThroughTheCommandLineOrTheDaemon) {
  StandinWorld w;
  std::string project = w.mkdir("proj").string();
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "intel"));
  auto read = [&](const std::string& tool, Json args) {
    return testing::call_command(d, "intel_read", {{"cwd", project}, {"tool", tool}, {"args", std::move(args)}});
  };
  // Without a daemon to start, the reads in this part go through the command line.
  w.scenario({{"daemon_no_start", true}});
  auto a = read("ctx_index", {{"action", "status"}}).value();
  EXPECT_EQ(a["json"]["arguments"]["project_root"], project);
  // The text is the tool's output as it came, final newline included, next to its parsed form.
  EXPECT_EQ(a["text"], a["json"].dump() + "\n");
  // Three ways a run can end: output that is JSON but not an object, a failure with exit code 2,
  // and blank output with a successful exit.
  w.scenario({{"daemon_no_start", true},
              {"intel_tool_outcomes",
               {{"ctx_search", {{"out", "[1,2]"}}},
                {"ctx_graph", {{"err", "boom: Error: index missing\n"}, {"exit", 2}}},
                {"ctx_callgraph", {{"out", "  \n"}}}}}});
  a = read("ctx_search", {{"action", "symbol"}, {"name", "f"}}).value();
  EXPECT_EQ(a["text"], "[1,2]");
  // An array is valid JSON but no object, so json stays null while the text is still handed over.
  EXPECT_TRUE(a["json"].is_null());
  // Only what follows "Error: " is shown, so "boom: Error: index missing" loses its lead and its
  // newline.
  EXPECT_EQ(read("ctx_graph", {{"action", "impact"}}).text, "index missing");
  EXPECT_EQ(read("ctx_callgraph", {{"action", "callers"}}).text, "Ondrel answered nothing.");
  // The subfolder was never created. The folder is refused even though args is null here.
  EXPECT_EQ(
      testing::call_command(d, "intel_read", {{"cwd", project + "/x"}, {"tool", "ctx_index"}, {"args", nullptr}}).text,
      "The project folder is missing.");

  // A daemon that takes project tool calls answers them itself, and one
  // that lists its tools refuses the others even when the command line has them.
  w.scenario({{"tool_calls", {{"project_root", true}}},
              {"intel_tool_outcomes",
               {{"ctx_graph", {{"text", "failed: Error: no graph"}, {"is_error", true}}},
                {"ctx_callgraph", {{"text", ""}, {"is_error", true}}},
                {"ctx_search:semantic", {{"raw", "[]"}}},
                {"ctx_search:symbol", {{"raw", "null"}}},
                {"ctx_knowledge:timeline", {{"raw", "[]"}, {"status", 500}}},
                {"ctx_knowledge:relations", {{"raw", "not json"}}}}}});
  // The parts above ran without a daemon; the reset lets the client look again and find the one
  // that takes tool calls.
  reset_service_state_for_tests();
  ASSERT_TRUE(connect_service(true));
  // Taken before the daemon reads, so that the equal count at the end proves none of them, not
  // even a failed one, fell back to the command line.
  size_t cli_before = w.runs({"call"}).size();
  a = read("ctx_index", {{"action", "status"}}).value();
  EXPECT_EQ(a["json"]["tool"], "ctx_index");
  struct Said {
    std::string tool, action, text;
  };
  // An error result keeps the text after "Error: ", and an empty one gets a general sentence. A
  // 500 counts as no answer even though its body "[]" parses, and so does a body that is not JSON.
  const Said said[] = {
      {"ctx_graph", "status", "no graph"},
      {"ctx_callgraph", "callers", "Ondrel refused the call."},
      // A 200 whose JSON is not an object carries no result.
      {"ctx_search", "semantic", "Ondrel answered without a result."},
      {"ctx_search", "symbol", "Ondrel answered without a result."},
      {"ctx_knowledge", "timeline", "Ondrel's service did not answer."},
      {"ctx_knowledge", "relations", "Ondrel's service did not answer."},
  };
  for (const auto& c : said) EXPECT_EQ(read(c.tool, {{"action", c.action}}).text, c.text) << c.tool << " " << c.action;
  EXPECT_EQ(w.runs({"call"}).size(), cli_before);
}

TEST(IntelCaps, SaysWhatTheToolAndItsDaemonOffer) {
  // With neither a document nor a program, every offer is false, null or empty, and each key is
  // still present.
  Json none = write_record(intel_caps_from(std::nullopt, false));
  EXPECT_EQ(
      none.dump(),
      R"({"service":false,"local_read":false,"version":null,"tools":null,"knowledge":{},"policies":false,"policy_layers":false,"providers":false,"provider_check":false})");
  // A program without a document still counts as a service. Its knowledge edits go through the
  // tool, and relate stays null because it is not offered.
  Json program = write_record(intel_caps_from(std::nullopt, true));
  EXPECT_EQ(program["service"], true);
  EXPECT_EQ(program["knowledge"].dump(), R"({"remember":"tool","edit":"tool","relate":null,"remove":"tool"})");
  // Mixes the forms an entry can take: a bare verb, a verb with its ways in, and a 7 among the
  // tool names, which is skipped. The layers verb is listed for the socket only and comes out
  // false, while check is listed for the command line and comes out true. Policies are on through
  // the route, as no command lists them.
  Json caps = Json::parse(R"({"version":"3.13.0","routes":[{"kind":"policies.list"}],
    "commands":{"provider":["list",{"verb":"check","via":["cli"]}],"policy":[{"verb":"layers","via":["socket"]}]},
    "server":{"tools":{"names":["ctx_search",7,"ctx_knowledge"]}}})");
  Json full = write_record(intel_caps_from(caps, false));
  EXPECT_EQ(full["tools"].dump(), R"(["ctx_search","ctx_knowledge"])");
  EXPECT_EQ(full["version"], "3.13.0");
  EXPECT_EQ(full["policies"], true);
  EXPECT_EQ(full["policy_layers"], false);
  EXPECT_EQ(full["providers"], true);
  EXPECT_EQ(full["provider_check"], true);

  StandinWorld w;
  w.uninstall();
  // An uninstalled tool must give exactly the record built from no document and no program.
  EXPECT_EQ(write_record(intel_caps_body()), none);
  w.install();
  w.scenario({{"daemon_no_start", true}});
  reset_service_state_for_tests();
  // The installed program is enough for service to be true; local_read stays false while no daemon
  // runs.
  EXPECT_EQ(write_record(intel_caps_body())["service"], true);
  EXPECT_EQ(write_record(intel_caps_body())["local_read"], false);
}

TEST(IntelLists, PoliciesProvidersAndTheEnforcedPolicy) {
  StandinWorld w;
  // The quote and the space in the name would split or break the path if it ever went through a
  // shell unquoted.
  std::string project = w.mkdir("it's proj").string();
  EXPECT_EQ(write_record(intel_providers_body("")).dump(),
            R"({"available":false,"why":"The project folder is missing."})");
  // A folder text holding a NUL is a missing folder too, not an argument
  // error: the lists answer it, the other commands refuse with its sentence.
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "intel"));
  const std::string missing_list = R"({"available":false,"why":"The project folder is missing."})";
  const struct {
    const char* command;
    Json args;
    std::string out;
  } nul_cases[] = {
      {"intel_policies", Json::object(), missing_list},
      {"intel_providers", Json::object(), missing_list},
      {"intel_read", {{"tool", "ctx_index"}, {"args", {{"action", "status"}}}}, "The project folder is missing."},
      {"intel_provider_check", {{"id", "github"}}, "The project folder is missing."},
      {"intel_provider_connect",
       {{"id", "github"}, {"pairs", Json::array({Json::array({"GITHUB_TOKEN", "t"})})}},
       "The project folder is missing."},
  };
  for (const auto& c : nul_cases) {
    Json args = c.args;
    // The length is given because a plain literal would end at its first NUL, leaving the valid
    // project path with nothing odd in it.
    args["cwd"] = project + std::string("\0x", 2);
    auto a = testing::call_command(d, c.command, args);
    // The two lists succeed with a record that says why it is empty, while the others fail with a
    // sentence; both are compared as text.
    EXPECT_EQ(a.ok ? a.value().dump() : a.text, c.out) << c.command;
  }
  w.scenario({{"daemon_no_start", true}});
  EXPECT_EQ(
      write_record(intel_policies_body(project)).dump(),
      R"({"available":false,"why":"Ondrel on this host does not list its policies to the app yet.","code":"not_offered"})");
  // This answer carries no reason, only that nothing is available.
  EXPECT_EQ(write_record(intel_enforced_policy_body()).dump(), R"({"available":false})");

  // Through the command line the folder reaches the tool as one argument.
  w.scenario(
      {{"commands", {{"provider", Json::array({"list"})}, {"policy", Json::array({"list"})}}},
       {"policy_list", {{"kind", "policies.list"}, {"policies", Json::array()}}},
       {"routes", Json::parse(R"([{"kind":"policy.sessions","method":"GET","path":"/v1/local/policy/sessions"}])")},
       {"answers", {{"policy.sessions", {{"installed", {{"state", "in_force"}}}}}}}});
  reset_service_state_for_tests();
  ASSERT_TRUE(connect_service(true));
  auto providers = write_record(intel_providers_body(project));
  EXPECT_EQ(providers["available"], true) << providers.dump();
  EXPECT_EQ(providers["doc"]["project_root"], project);
  EXPECT_EQ(write_record(intel_policies_body(project)).dump(),
            R"({"available":false,"why":"Ondrel answered something else."})");
  auto enforced = write_record(intel_enforced_policy_body());
  EXPECT_EQ(enforced["available"], true) << enforced.dump();
  EXPECT_EQ(enforced["installed"]["state"], "in_force");

  // A policy body counts whatever the status; an error answer never does.
  const std::string policy = R"({"contract":"local-read/1","kind":"policy.sessions","installed":{"version":3}})";
  // The error body has the same contract as the policy body and differs in kind, so the contract
  // alone cannot be what makes an answer count.
  const std::string error =
      R"({"contract":"local-read/1","kind":"error","error":{"code":"unavailable","message":"not ready"}})";
  // The body decides and not the status: a policy under 503 is available, while an error or broken
  // JSON under the same 503 is not.
  for (auto [status, body, available] : {std::tuple{200, policy, true},
                                         {500, policy, true},
                                         {503, policy, true},
                                         {404, policy, true},
                                         {503, error, false},
                                         {503, std::string("not json"), false}}) {
    w.scenario(
        {{"routes", Json::parse(R"([{"kind":"policy.sessions","method":"GET","path":"/v1/local/policy/sessions"}])")},
         {"route_bodies", {{"policy.sessions", {{"status", status}, {"body", body}}}}}});
    // Each round has other routes and bodies, so the client must connect afresh or it could answer
    // from the round before.
    reset_service_state_for_tests();
    ASSERT_TRUE(connect_service(true));
    auto answer = write_record(intel_enforced_policy_body());
    EXPECT_EQ(answer["available"], available) << status << " " << body;
    if (available) {
      EXPECT_EQ(answer["installed"], Json::parse(R"({"version":3})")) << status;
    }
  }
}

TEST(IntelCapabilityDocument, CachedFromTheCommandLineAndDroppedOnInstall) {
  StandinWorld w;
  w.scenario({{"daemon_no_start", true}});
  auto runs = [&] { return w.runs({"capabilities"}).size(); };
  // The time is passed in by the caller, so the age of the cached document is set exactly, without
  // waiting.
  testing::FakeClock clock;
  auto doc = read_ondrel_capabilities(clock.now());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["kind"], "capabilities");
  EXPECT_EQ(runs(), 1u);
  // At 119 seconds the document is still served from the cache. One second more makes 120, and the
  // command runs again, so the limit itself already counts as too old.
  clock.advance(std::chrono::seconds(119));
  read_ondrel_capabilities(clock.now());
  EXPECT_EQ(runs(), 1u);
  clock.advance(std::chrono::seconds(1));
  read_ondrel_capabilities(clock.now());
  EXPECT_EQ(runs(), 2u);

  // A document of another kind counts as none, which is kept for hours.
  w.scenario({{"daemon_no_start", true}, {"capabilities_kind", "other"}});
  // The good document read a moment ago is still fresh, so it has to be dropped before the changed
  // scenario can be seen.
  forget_ondrel_capabilities();
  EXPECT_FALSE(read_ondrel_capabilities(clock.now()));
  // Five hours is far past the 120 seconds a good document lasts, yet the count stays at 3: the
  // failed read was the third run, and neither later moment adds one.
  clock.advance(std::chrono::hours(5));
  EXPECT_FALSE(read_ondrel_capabilities(clock.now()));
  EXPECT_EQ(runs(), 3u);
  // Forgetting also drops a remembered failure; without it the next read would still answer none.
  forget_ondrel_capabilities();
  w.scenario({{"daemon_no_start", true}});
  EXPECT_TRUE(read_ondrel_capabilities());
  EXPECT_EQ(runs(), 4u);

  // A document that lists the verb through the command line only; an
  // answer of another kind is not taken; the first entry naming a verb
  // decides, so a later plain "verify" does not open the command line.
  Json caps = {{"commands",
                {{"gain", Json::array({"daily"})},
                 {"audit", Json::array({{{"verb", "verify"}, {"via", Json::array({"socket"})}}, "verify"})}}}};
  w.scenario({{"daemon_no_start", true}, {"gain", {{"kind", "gain.daily"}, {"days", Json::array()}}}});
  EXPECT_TRUE(run_cli_for_kind(caps, "gain", "daily", "gain.daily", {"gain", "--daily", "--json"}, {},
                               std::chrono::seconds(30)));
  // Same command and same output as the call above; only the expected kind differs, so the refusal
  // comes from the answer and not from the capabilities.
  EXPECT_FALSE(run_cli_for_kind(caps, "gain", "daily", "gain.other", {"gain", "--daily", "--json"}, {},
                                std::chrono::seconds(30)));
  EXPECT_FALSE(run_cli_for_kind(caps, "audit", "verify", "audit.verify", {"audit", "verify", "--json"}, {},
                                std::chrono::seconds(30)));
  // The refusal has to come before the program starts, so no audit run may be on record.
  EXPECT_TRUE(w.runs({"audit"}).empty());
}

}  // namespace
}  // namespace ondrel::intel
