// Savings of the day, session usage with the transcript scan, the cloud
// status view, the provider check and the gateway refusal state.
#include <gtest/gtest.h>

#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"
#include "support/companion_test_support.hpp"
#include "features/access/gateway_state.hpp"
#include "features/intel/provider_check.hpp"
#include "features/companion/usage/today.hpp"
#include "features/companion/usage/transcript_scan.hpp"
#include "features/companion/usage/usage.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;
using testing::write_text;

// Builds one finished transcript line for a tool call. The last character of the id becomes the
// last digit of the second, so "a8" is stamped 10:00:08; an id must therefore end in a digit. The
// closing newline matters, because the scan leaves a line without one for later.
std::string use(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "assistant"},
              {"timestamp", "2024-05-01T10:00:0" + id.substr(id.size() - 1) + "Z"},
              {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}}
             .dump() + "\n";
}
// Answers the call whose id it carries. The fixed time of 11:00:00 is later than the times from
// use(), so a waste entry with this stamp took it from the result and not from the call. The
// is_error key is left out unless set, so that a failure can also be told from the text alone.
std::string result(const std::string& id, const Json& content, bool error = false) {
  Json el = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (error) el["is_error"] = true;
  return Json{{"type", "user"}, {"timestamp", "2024-05-01T11:00:00Z"}, {"message", {{"content", Json::array({el})}}}}
             .dump() + "\n";
}

TEST(TranscriptScan, CountsClassesRereadsAndFailures) {
  // The scan keeps its place and counts between calls, which the later steps here depend on, so
  // the test has to begin with nothing remembered.
  reset_transcript_scans_for_tests();
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  fs::path file = root / "t.jsonl";
  std::string t;
  // Three spellings of one file: relative with a dot, absolute, and relative through ctx_read.
  // With /w/p/ as the project they come together as /w/p/src/a.rs, which makes three whole reads
  // so far.
  t += use("a1", "Read", {{"file_path", "./src/a.rs"}});
  t += use("a2", "Read", {{"file_path", "/w/p/src/a.rs"}});
  t += use("a3", "mcp__ondrel__ctx_read", {{"path", "src/a.rs"}, {"mode", "full"}});
  t += use("a4", "Read", {{"file_path", "src/a.rs"}, {"limit", 5}});  // not whole
  // A ctx_call is classed by the tool named in its input, so this one lands in searches and not in
  // other.
  t += use("a5", "mcp__ondrel__ctx_call", {{"name", "ctx_search"}, {"arguments", Json::object()}});
  t += use("a6", "mcp__ondrel__ctx_knowledge", {{"action", "remember"}});
  t += use("a7", "mcp__ondrel__ctx_knowledge", Json::object());
  // Three runs that must end up under one target: the first line of a longer command, the plain
  // command, and the command with blanks around it. Each fails in another way: an exit marker, a
  // later non-zero marker after a zero one, and the error flag.
  t += use("b1", "Bash", {{"command", "make test\nsecond"}});
  t += result("b1", "boom [exit:2]");
  t += use("b2", "Bash", {{"command", "make test"}});
  t += result("b2", Json::array({{{"text", "[exit:0] then [exit:12]"}}}));
  t += use("b3", "Bash", {{"command", " make test "}});
  t += result("b3", "x", true);
  t += use("c1", "mcp__ondrel__ctx_shell", {{"command", "ls"}});
  // Two markers in one result still raise kept_out by one, since results are counted and not
  // markers.
  t += result("c1", "[Firewalled 3 lines] [Firewalled again]");
  // A result whose call was never seen adds nothing, even with a failing exit marker.
  t += result("never", "[exit:1]");
  write_text(file, t + use("a8", "Read", {{"file_path", "src/a.rs"}}).substr(0, 40));  // unfinished last line
  auto u = count_rereads(file.string(), "/w/p/");
  ASSERT_TRUE(u.found);
  // Just the ctx_read call lands here. The built-in Read calls a1, a2 and a4 show up in all_calls
  // and in the reread tally, but not in reads.
  EXPECT_EQ(u.counts.reads, 1u);
  EXPECT_EQ(u.counts.searches, 1u);
  EXPECT_EQ(u.counts.recalls, 1u);
  EXPECT_EQ(u.counts.other, 1u);  // "remember"; a knowledge call without an action is a recall
  EXPECT_EQ(u.counts.shell, 1u);
  EXPECT_EQ(u.counts.kept_out, 1u);
  // Seven calls from a1 to a7, three from b1 to b3 and one from c1 make 11. The cut a8 is not
  // among them.
  EXPECT_EQ(u.counts.all_calls, 11u);
  // The failing command is reported at three failures, while the file with three whole reads is
  // not reported yet.
  ASSERT_EQ(u.waste.size(), 1u);
  EXPECT_EQ(u.waste[0].to_json(), Json::parse(R"({"kind":"failing","target":"make test","count":3,"ts":"2024-05-01T11:00:00Z"})"));

  // The rest of the line arrives: a fourth whole read; then an oversized edit line clears it.
  write_text(file, t + use("a8", "Read", {{"file_path", "src/a.rs"}}));
  // The text already scanned is unchanged, so a8 is the one new call. It takes the file from three
  // whole reads to four, and the entry carries a8's own time.
  u = count_rereads(file.string(), "/w/p/");
  ASSERT_EQ(u.waste.size(), 2u);
  EXPECT_EQ(u.waste[1].to_json(), Json::parse(R"({"kind":"reread","target":"/w/p/src/a.rs","count":4,"ts":"2024-05-01T10:00:08Z"})"));
  // The new text alone is as long as the limit, so with the JSON around it the line is sure to be
  // over. The edit must still be noticed, or the file would go on being reported as reread after
  // it had changed.
  std::string big = use("e1", "Edit", {{"file_path", "/w/p/src/a.rs"}, {"new_string", std::string(kTranscriptLineLimit, 'x')}});
  { std::ofstream(file, std::ios::app) << big; }
  u = count_rereads(file.string(), "/w/p/");
  EXPECT_EQ(u.waste.size(), 1u);
  EXPECT_EQ(u.counts.all_calls, 12u);  // the oversized line itself is not counted

  write_text(file, "");  // shrank: counted again from the start
  // The project is given without its closing slash this time. An empty transcript still counts as
  // found, with zero calls, unlike the missing file below.
  u = count_rereads(file.string(), "/w/p");
  EXPECT_TRUE(u.found);
  EXPECT_EQ(u.counts.all_calls, 0u);
  EXPECT_FALSE(count_rereads((root / "none").string(), "/").found);
}

TEST(CompanionUsage, SessionStatsKnownIdsAndWaste) {
  StandinWorld w;
  reset_session_stats_cache_for_tests();
  // Points the transcript lookup into the sandbox, so that no real session of the user running the
  // test is read.
  w.set_env("CLAUDE_CONFIG_DIR", (w.root / "claude").string());
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  const std::string sid = "abc-123";
  // Works out the folder name that the lookup expects: each character that is not a letter or
  // digit becomes a dash, so /tmp/x_1/proj turns into -tmp-x-1-proj. The cast is needed because
  // isalnum is undefined for negative char values.
  std::string folder = project.string();
  for (char& c : folder)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  write_text(w.root / "claude/projects" / folder / (sid + ".jsonl"), use("x1", "mcp__ondrel__ctx_read", {{"path", "a"}, {"offset", 3}}));
  // The app-1 answer mixes good and unusable values: a fractional saved, a number among the
  // session ids, a file with three reads, and one with four but no time. The k2 answer has a saved
  // figure without an input.
  w.scenario(Json::parse(R"({"session_stats":{
    "app-1":{"kind":"session.stats","tokens":{"saved":1.5,"input":900},"ondrel_sessions":["q1",7,"q2"],
             "waste":{"repeated_reads":{"top":[{"path":"/a","reads":3},{"path":"/b","reads":4}]},
                      "failing_commands":{"top":[{"command":"make","failures":3,"last_at":"2024-05-01T00:00:00Z"}]}}},
    "k1":{"kind":"session.stats","tokens":{"saved":10,"input":100}},
    "k2":{"kind":"session.stats","tokens":{"saved":5}}}})"));
  auto u = session_usage_local(project.string(), sid, "app-1", {});
  EXPECT_TRUE(u["found"]);
  EXPECT_EQ(u["reads"], 1);
  EXPECT_EQ(u["stats"], "ok");
  // A saved value of 1.5 is no whole number, so it becomes null and is not rounded; the input
  // beside it is still used.
  EXPECT_TRUE(u["saved"].is_null());
  EXPECT_EQ(u["original"], 900);
  EXPECT_EQ(u["qv_ids"], Json::parse(R"(["q1","q2"])"));
  // Failing commands come before rereads, although the answer lists them the other way round. /a
  // with three reads stays below the bar of four, and a missing time becomes an empty string.
  EXPECT_EQ(u["waste"], Json::parse(R"([{"kind":"failing","target":"make","count":3,"ts":"2024-05-01T00:00:00Z"},
                                        {"kind":"reread","target":"/b","count":4,"ts":""}])"));
  // Pins the number of fields, so adding or dropping one has to be done here as well.
  EXPECT_EQ(u.size(), 15u);

  // Twelve ids in the end, since the loop puts old3 to old9 in front. The list is cut to eight and
  // ends with k2, so x/y was dropped and the cut takes from the front.
  std::vector<std::string> known = {"bad id", "k0", "k1", "k2", "x/y"};
  for (int i = 3; i < 10; ++i) known.insert(known.begin(), "old" + std::to_string(i));
  // A key of 129 characters is not used, so the figures come from the known ids. The result is
  // k1's 10 and 100; the 5 from k2, which has no input to go with it, is not added.
  auto fallback = session_usage_local(project.string(), sid, std::string(129, 'k'), known);
  EXPECT_EQ(fallback["stats"], "ok");
  EXPECT_EQ(fallback["saved"], 10);
  EXPECT_EQ(fallback["original"], 100);
  EXPECT_EQ(fallback["qv_ids"].size(), 8u);
  EXPECT_EQ(fallback["qv_ids"].back(), "k2");
  // With neither a usable key nor known ids there is nobody to ask, which is reported as "none"
  // with a reason and not as an error.
  auto none = session_usage_local(project.string(), sid, std::string(129, 'k'), {});
  EXPECT_EQ(none["stats"], "none");
  EXPECT_EQ(none["stats_why"], "This session has no Ondrel session id.");

  size_t runs = w.runs({"session", "stats"}).size();
  session_usage_local(project.string(), sid, "app-1", {});
  EXPECT_EQ(w.runs({"session", "stats"}).size(), runs);  // the key's answer is reused for 15 s
  // Ids may have up to 64 characters, and a dash is accepted while the letter g is not. The id
  // becomes part of a file name, as the path written above shows.
  EXPECT_FALSE(claude_session_id_ok(std::string(65, 'a')));
  EXPECT_FALSE(claude_session_id_ok("abg"));
  EXPECT_TRUE(claude_session_id_ok(std::string(64, '-')));

  w.scenario({{"no_session_stats", true}});
  // Without this, an answer for k1 kept from the steps above could hide that the command is gone.
  reset_session_stats_cache_for_tests();
  auto unsupported = session_usage_local(project.string(), sid, "app-9", {"k1"});
  EXPECT_EQ(unsupported["stats"], "unsupported");
  EXPECT_EQ(unsupported["stats_why"], "This Ondrel version has no session.stats yet. It comes with a Ondrel update.");
}

TEST(CompanionToday, GainDocumentStatsFallbackAndCache) {
  StandinWorld w;
  reset_today_cache_for_tests();
  // Just the shape of the date is checked: slashes are refused here, while 2024-13-99 below passes
  // and is answered as a day without entries, with input 0 and no amount in dollars.
  EXPECT_EQ(ondrel_today("2024/05/01")["error"], "bad date");
  w.scenario(Json::parse(R"({"gain":{"kind":"gain.daily","days":[
      {"date":"2024-05-01","input_tokens":5,"tokens_saved":1},
      {"date":"2024-05-02","input_tokens":1000,"tokens_saved":400,"commands":12,"saved_usd":0.5}]}})"));
  auto a = ondrel_today("2024-05-02");
  // The whole document is compared, so the row for the day before must not leak in and 0.5 has to
  // come out as "$0.50".
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"error":null,"date":"2024-05-02","input":1000,"saved":400,"commands":12,
                               "usd":"$0.50","source":"gain.daily"})"));
  EXPECT_EQ(ondrel_today("2024-05-02"), a);
  EXPECT_EQ(w.runs({"gain"}).size(), 1u);  // answered from the cache
  auto missing = ondrel_today("2024-13-99");
  EXPECT_EQ(missing["input"], 0);
  EXPECT_TRUE(missing["usd"].is_null());

  reset_today_cache_for_tests();
  w.scenario(Json::parse(R"({"no_gain":true,"stats":{"daily":[{"date":"2024-05-02","input_tokens":10,"output_tokens":30,"commands":2}]}})"));
  // With the gain command gone the stats document answers. Its output of 30 is above its input of
  // 10, and saved then stays at 0 and does not go negative.
  auto s = ondrel_today("2024-05-02");
  EXPECT_EQ(s["source"], "stats");
  EXPECT_EQ(s["saved"], 0);
  EXPECT_EQ(s["commands"], 2);
  // The same date is asked again after each change of scenario, so the kept answer has to be
  // dropped first or the old one would come back.
  reset_today_cache_for_tests();
  w.scenario({{"no_gain", true}});
  EXPECT_EQ(ondrel_today("2024-05-02")["error"], "Ondrel gave no stats document.");
  reset_today_cache_for_tests();
  w.uninstall();
  // Removing the program is not enough while its found location is still remembered.
  forget_ondrel_location();
  EXPECT_EQ(ondrel_today("2024-05-02")["error"], "ondrel is not on the login PATH.");
}

TEST(CompanionCloud, CommandLineReadsRefusalsAndTheAccountTie) {
  StandinWorld w;
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  // A missing project folder is answered with its own code, before any scenario is set up.
  EXPECT_EQ(cloud_status_view((w.root / "gone").string(), false)["code"], "no_folder");

  // A daemon without the route: the command line answers and its status is cached.
  w.scenario({{"routes", Json::array()}});
  auto s = cloud_status_view(project.string(), false);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["org_slug"], "acme");
  size_t runs = w.runs({"cloud", "status"}).size();
  EXPECT_EQ(runs, 2u);  // the JSON form and the human form
  // With false as the second argument a kept status may be returned, so the run count stays at
  // two. The steps below pass true to get a fresh one; otherwise this first status would hide each
  // new scenario.
  EXPECT_EQ(cloud_status_view(project.string(), false), s);
  EXPECT_EQ(w.runs({"cloud", "status"}).size(), runs);

  w.scenario({{"routes", Json::array()}, {"no_cloud", true}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["code"], "needs_update");
  w.scenario({{"routes", Json::array()}, {"cloud_out", "no json here\n"},
              {"cloud_stderr", "\n \n\n" + std::string(300, 'e') + "\n"}});
  // When the output is not JSON, the error is taken from the error stream: blank lines are skipped
  // and the first real line is cut from 300 to 240 characters.
  EXPECT_EQ(cloud_status_view(project.string(), true)["error"], std::string(240, 'e'));

  // A different account raises the generation and empties the cache.
  uint64_t gen = account_generation();
  w.scenario({{"routes", Json::array()}, {"cloud_json", {{"ok", true}, {"connected", true}, {"account", "other@example.org"}}}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["account"], "other@example.org");
  EXPECT_GT(account_generation(), gen);
  // Holds both when nothing is cached and when the new account's status is; it fails just when a
  // status of the earlier account is left.
  EXPECT_FALSE(cloud_status_cache_get(project.string()).has_value() &&
               (*cloud_status_cache_get(project.string()))["account"] != "other@example.org");

  // The daemon has to be gone as well as the program, since a running daemon could still answer
  // for it.
  w.stop_daemon();
  reset_service_state_for_tests();
  w.uninstall();
  forget_ondrel_location();
  EXPECT_EQ(cloud_status_view(project.string(), true)["code"], "not_installed");
  // The caller's fields are kept, here connected, and the refusal fields are added to them.
  EXPECT_EQ(account_changed_answer(Json{{"connected", false}}),
            Json::parse(R"({"ok":false,"available":false,"code":"account_changed","connected":false})"));
}

TEST(CompanionCloud, DaemonAnswerGetsTheTeamStopFromTheCommandLine) {
  StandinWorld w;
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  // The two sources disagree on purpose: the daemon offers no team stop and has a null role, while
  // the command line offers the stop and knows the role.
  w.scenario(Json::parse(R"({"answers":{"cloud.status":{"connected":true,"team_stop_offered":false,"role":null}},
      "cloud_json":{"ok":true,"connected":true,"team_stop_offered":true,"team_stop":true,"role":"owner",
                    "company_admin":true}})"));
  // The daemon's answer stays the base, as via shows, and the team fields are laid over it from
  // one extra JSON run. A field that neither source gives, such as may_stop, ends up null.
  auto s = cloud_status_view(project.string(), true);
  EXPECT_EQ(s["via"], "socket");
  EXPECT_EQ(s["query"]["project_root"], project.string());
  EXPECT_EQ(s["team_stop_offered"], true);
  EXPECT_EQ(s["team_stop"], true);
  EXPECT_TRUE(s["may_stop"].is_null());
  EXPECT_EQ(s["role"], "owner");
  EXPECT_EQ(s["company_admin"], true);
  EXPECT_EQ(w.runs({"cloud", "status", "--json"}).size(), 1u);
  // Without a project a route marked `project` is not used.
  w.scenario(Json::parse(R"({"routes":[{"kind":"cloud.status","method":"GET","path":"/c","params":["project_root"],"project":true}]})"));
  reset_service_state_for_tests();
  // The default covers an answer without a via field, so the check passes for whatever else
  // answers, as long as it is not the socket.
  EXPECT_NE(cloud_status_view(std::nullopt, true).value("via", Json()), Json("socket"));
}

TEST(CompanionProviderCheck, ChecksInputsCapabilitiesAndAnswers) {
  StandinWorld w;
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  testing::write_text(w.root / "file", "x");
  // A path that exists but is a file gets the same message as a missing folder.
  EXPECT_EQ(provider_check((w.root / "file").string(), "github").error(), "The project folder is missing.");
  // Blank, slash, quote, 65 characters and the empty name are refused. The colon in jira:cloud
  // below is allowed, and that name reaches the command line unchanged.
  for (const std::string& bad : std::vector<std::string>{"a b", "a/b", "a'b", std::string(65, 'a'), ""})
    EXPECT_EQ(provider_check(project.string(), bad).error(), "Not a provider: " + bad);
  auto ok = provider_check(project.string(), "jira:cloud");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["connected"], true);
  EXPECT_EQ(w.runs({"provider", "check", "jira:cloud", "--json"}).size(), 1u);

  // An answer holding just an id is not taken as a result; the error names the step that was under
  // way.
  w.scenario({{"provider", {{"id", "x"}}}});
  EXPECT_EQ(provider_check(project.string(), "github").error(), "checking github");
  w.stop_daemon();
  reset_service_state_for_tests();
  // The check is now declared for the service alone while the daemon is stopped. No way is left,
  // and the unchanged run count shows that the command line was not tried regardless.
  w.scenario({{"commands", {{"provider", Json::array({{{"verb", "check"}, {"via", Json::array({"service"})}}})}}}});
  size_t before = w.runs({"provider"}).size();
  EXPECT_EQ(provider_check(project.string(), "github").error(), "Ondrel on this host cannot check providers yet.");
  EXPECT_EQ(w.runs({"provider"}).size(), before);
}

TEST(GatewayState, KeyCommandRefusalsAndDecisions) {
  set_gateway_data_dir("/d");
  // Both paths are put in double quotes for a shell. A dollar sign would still be expanded inside
  // them, so the second path gets no command at all.
  EXPECT_EQ(gateway_key_command_for("/opt/app/bin/app"), "\"/opt/app/bin/app\" gateway-key \"/d/gateway-refusal.json\"");
  EXPECT_FALSE(gateway_key_command_for("/opt/$x/app"));
  auto no_state = [](uint64_t) { return std::optional<GatewayEnv>(); };
  auto state = [](uint64_t) { return std::optional<GatewayEnv>(GatewayEnv{{"ANTHROPIC_BASE_URL", "http://gw"}}); };
  // std::get throws when the decision holds another alternative, so a wrong kind of decision fails
  // the test here and no wrong text is compared.
  auto own = [](const ClaudeGatewayDecision& d) { return std::get<OwnSubscription>(d).notice; };

  // The first argument decides before everything else: with false, neither the key nor the ready
  // gateway settings matter.
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(claude_gateway_decision(false, true, {}, "k", state)));
  EXPECT_EQ(own(claude_gateway_decision(true, true, {}, std::nullopt, state)),
            "Ondrel did not hand over a key for your balance, so this session uses your own subscription.\r\n");
  // Settings that would override the gateway win over a usable key, and the notice lists them in
  // the given order.
  EXPECT_EQ(own(claude_gateway_decision(true, true, {"env.A", "apiKeyHelper"}, "k", state)),
            "Claude's own settings set env.A, apiKeyHelper, which would replace Ondrel's model gateway, so this "
            "session uses your own subscription. Remove them to use your Ondrel balance.\r\n");

  store_gateway_refusal(Json{{"state", "too_many_keys"}});
  // With a key but no gateway settings, the stored refusal picks the wording of the notice.
  EXPECT_EQ(own(claude_gateway_decision(true, true, {}, "k", no_state)),
            "Too many sessions on this computer use your Ondrel balance at once (end one, or try again in a few "
            "minutes), so this session uses your own subscription.\r\n");
  store_gateway_refusal(Json{{"state", "stopped"}});
  // A stopped state is a decision of its own and does not fall back to the user's subscription.
  // The line after it shows that gateway settings, once there, win over the same stored record.
  EXPECT_TRUE(std::holds_alternative<GatewayStopped>(claude_gateway_decision(true, true, {}, "k", no_state)));
  EXPECT_TRUE(std::holds_alternative<UseGateway>(claude_gateway_decision(true, true, {}, "k", state)));
  store_gateway_refusal(Json{{"state", "forbidden"}});
  reset_account_scope_for_tests();  // another account: the record is stale
  EXPECT_EQ(gateway_refusal_reason(), std::nullopt);
  EXPECT_EQ(gateway_refusal_text(),
            "Ondrel did not hand over a key for your balance, so this session uses your own subscription.\r\n");
}

}  // namespace
}  // namespace ondrel
