// Team plans through the companion stand-in: plan updates with their cache
// and the release ids kept back, the exact publish request, and a release
// that takes exactly one matching offer and never runs on a changed text.
#include "features/plans/plans.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/registration.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;

// Put into the plan's agent record and into each offer, so the tests can check one value in two
// ways: removed from the answer of plan_updates, yet sent to the tool by a release.
const std::string kRelease(64, 'b');

// A stand-in without a daemon route for plan updates, so the command line
// answers, and with the plan verbs offered.
struct PlanWorld : StandinWorld {
  // The text form of the `app` folder. It is what the tests pass as project root, and what the run
  // counter and the expected working folder are compared with.
  std::string root;
  // `serving`: the companion service runs already (the plan calls never
  // start it themselves).
  explicit PlanWorld(bool serving = true) {
    root = (this->app).string();
    // The updates cache outlives a test's world, so it is emptied at both ends: an entry from an
    // earlier test would answer here without a run.
    clear_plan_updates_cache();
    base = Json::parse(R"({"routes":[],"commands":{"cloud.plan":[{"verb":"publish","via":["cli"]},
                                                               {"verb":"release","via":["cli"]}]}})");
    // The scenario is in place before the service state is reset and the connection made, so the
    // connection already meets the empty routes and the offered plan verbs.
    scenario(base);
    reset_service_state_for_tests();
    if (serving) (void)connect_service(true);
  }
  ~PlanWorld() { clear_plan_updates_cache(); }
  // Starts from `base` each time, not from the previous call: a top-level key in `extra` replaces
  // the one in `base`, and whatever an earlier with() added is gone.
  void with(const Json& extra) {
    Json s = base;
    s.update(extra);
    scenario(s);
  }
  // The root is part of the match, so a run for another project or without `--json` is not
  // counted.
  size_t updates_runs() const { return runs({"cloud", "plan", "updates", "--json", "--project-root", root}).size(); }
  // Standard input of each logged run of the verb.
  std::vector<std::string> inputs(const std::string& verb) const {
    std::vector<std::string> out;
    // A logged run without `stdin` still adds an empty string, so the size of the result is also
    // the number of runs of that verb.
    for (const auto& e : log())
      if (e.value("plan", "") == verb) out.push_back(e.value("stdin", ""));
    return out;
  }
  // Left unchanged after the constructor, so that with() can build on it again and again.
  Json base;
};

// The agents list mixes a record holding a release id with the bare number 7: taking out the ids
// has to step over entries that are not objects.
Json updates_doc(const std::string& root, Json offers) {
  return {{"contract", "local-read/1"},
          {"kind", "cloud.plan.updates"},
          {"project_root", root},
          {"plans", Json::array({{{"plan_id", "plan_abcdefgh1"},
                                  {"mine", 1},
                                  {"agents", Json::array({{{"agent_id", "a1"}, {"release_id", kRelease}}, 7})}}})},
          {"offers", std::move(offers)}};
}

// A missing slot or a null brief leaves its key out instead of writing null. An offer without a
// slot is the one that a directive ending in `:all` takes.
Json offer(const std::string& agent, std::optional<std::string> slot, Json brief) {
  Json o = {{"plan_id", "plan_abcdefgh1"},
            {"version", 2},
            {"agent_id", agent},
            {"release_id", kRelease},
            {"goal", "Ship it"}};
  if (slot) o["slot"] = *slot;
  if (!brief.is_null()) o["brief"] = brief;
  return o;
}

TEST(PlanUpdates, AnswersTheCompanionDocument) {
  struct Case {
    std::string text;
    Json answer;
  };
  // The members without their braces, so a case can put text in front or add one more key, such as
  // `"available":false`, before closing the object.
  const std::string base = R"("contract":"local-read/1","kind":"cloud.plan.updates","plans":[],"project_root":"/p")";
  // Text before the object is skipped. A document passes only when it names the contract and
  // `plans` is a list: the one with `"plans":{}` is unavailable with a null code. An error
  // document without the contract also gives null, although it carries a code, while one with the
  // contract but no readable code gives "internal".
  const std::vector<Case> cases = {
      {"noise\n{" + base + "}", Json::parse(R"({"ok":true,"available":true,"doc":{)" + base + "}}")},
      {"{" + base + R"(,"available":false})", Json::parse(R"({"ok":true,"available":false,"code":null})")},
      {R"({"contract":"local-read/1","kind":"error","error":{"code":"not_bound"}})",
       Json::parse(R"({"ok":true,"available":false,"code":"not_bound"})")},
      {R"({"contract":"local-read/1","kind":"error"})",
       Json::parse(R"({"ok":true,"available":false,"code":"internal"})")},
      // Only the error record names the code.
      {R"({"contract":"local-read/1","kind":"error","code":"needs_login"})",
       Json::parse(R"({"ok":true,"available":false,"code":"internal"})")},
      {R"({"kind":"error","error":{"code":"not_bound"}})", Json::parse(R"({"ok":true,"available":false,"code":null})")},
      {R"({"contract":"local-read/1","kind":"cloud.plan.updates","plans":{},"project_root":"/p"})",
       Json::parse(R"({"ok":true,"available":false,"code":null})")},
      {"no json", Json::parse(R"({"ok":true,"available":false,"code":null})")},
  };
  for (const auto& c : cases) EXPECT_EQ(write_record(read_plan_updates_answer(c.text)), c.answer) << c.text;
}

TEST(PlanUpdates, RefusedRootsCommandLineCacheAndReleaseIds) {
  PlanWorld w;
  testing::FakeClock clock;
  // A blank root and one that reads like an option are turned away before the tool is started,
  // which the count of zero runs below confirms.
  for (const char* refused : {"  ", "--help"})
    EXPECT_EQ(write_record(plan_updates(refused)), Json::parse(R"({"ok":true,"available":false,"code":"no_project"})"));
  EXPECT_EQ(w.runs({"cloud", "plan"}).size(), 0u);

  // The bare 5 among the offers plays the part of the 7 among the agents: it has no release id to
  // lose and must come through as it is.
  w.with({{"plan_updates", {{"json", updates_doc(w.root, Json::array({offer("a1", "s1", "B"), 5}))}}}});
  // The time is passed in, so the age of the cache entry follows the fake clock and no test has to
  // wait.
  Json first = write_record(plan_updates(w.root, clock.now()));
  ASSERT_EQ(first["available"], true) << first.dump();
  EXPECT_EQ(w.updates_runs(), 1u);
  // Updates run in the home folder and name the project by option, unlike a publish, which runs
  // inside the project root.
  EXPECT_EQ(w.runs({"cloud", "plan", "updates"}).front()["cwd"], w.home.string());
  // Release ids are taken out in both places where they occur, under `offers` and under the agents
  // of a plan; neighbouring values such as `mine` stay.
  EXPECT_FALSE(first["doc"]["offers"][0].contains("release_id"));
  EXPECT_EQ(first["doc"]["offers"][1], 5);
  EXPECT_FALSE(first["doc"]["plans"][0]["agents"][0].contains("release_id"));
  EXPECT_EQ(first["doc"]["plans"][0]["mine"], 1);

  EXPECT_EQ(write_record(plan_updates(w.root, clock.now())), first);  // within 10 s: from the cache
  EXPECT_EQ(w.updates_runs(), 1u);
  // At exactly 10 s the entry is already too old: age 0 was served from the cache above, age 10 s
  // causes the second run.
  clock.advance(std::chrono::seconds(10));
  plan_updates(w.root, clock.now());
  EXPECT_EQ(w.updates_runs(), 2u);
  // The clock stands still here, so the third run comes from the clearing alone.
  clear_plan_updates_cache();
  plan_updates(w.root, clock.now());
  EXPECT_EQ(w.updates_runs(), 3u);

  // The tool missing: the failed form, kept for a minute.
  w.uninstall();
  clear_plan_updates_cache();
  // The cache had to be emptied first, or the fresh good entry would have hidden the missing tool.
  // A tool that cannot be run gives `ok` false with a text, whereas a tool that answers without a
  // usable document gives `ok` true and `available` false.
  Json missing = write_record(plan_updates(w.root, clock.now()));
  EXPECT_EQ(missing, Json::parse(R"({"ok":false,"available":false,"error":"ondrel was not found on this computer"})"));
}

TEST(PlanUpdates, FailuresAreKeptLongerEachTime) {
  PlanWorld w;
  testing::FakeClock clock;
  // The client caches are reset with each change, so that what they hold from before cannot decide
  // whether the tool is found.
  auto missing = [&] {
    w.uninstall();
    testing::reset_client_caches();
  };
  auto present = [&] {
    w.install();
    testing::reset_client_caches();
  };
  // This is a real call, not a peek: when the entry has run out it asks the tool and stores the
  // new result at the current fake time.
  auto available = [&] { return write_record(plan_updates(w.root, clock.now())).value("available", false); };
  missing();
  EXPECT_EQ(write_record(plan_updates(w.root, clock.now()))["ok"], false);
  present();
  // The tool is back, but the failure from second 0 still answers at 59 s. At 60 s it has run out
  // and the tool is asked again.
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(available());  // one failure: kept 60 s
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(available());

  // Three failures in a row: kept 240 s; a success starts the count again.
  clear_plan_updates_cache();
  missing();
  plan_updates(w.root, clock.now());
  // Failures fall at 0, 60 and 180 s and are kept 60, 120 and 240 s. Each step lands exactly on
  // the end of the previous wait; a shorter one would return the kept failure and not count as a
  // new one. The third therefore holds until 420 s: 419 s still fails, 420 s succeeds.
  clock.advance(std::chrono::seconds(60));
  plan_updates(w.root, clock.now());
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(write_record(plan_updates(w.root, clock.now()))["ok"], false);
  present();
  clock.advance(std::chrono::seconds(239));
  EXPECT_FALSE(available());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(available());
}

TEST(PlanUpdates, AnEntryOfTheEarlierAccountIsNotServed) {
  PlanWorld w;
  // The account scope is shared by the whole process, so it is reset before and after: an account
  // left by another test would change which entries count as current.
  reset_account_scope_for_tests();
  // Reports a connected account under the generation that is current at the moment of the call.
  auto seen = [](const std::string& account) {
    note_connected_account({{"ok", true}, {"connected", true}, {"account", account}}, account_generation());
  };
  seen("ada@example.org");
  // Two calls in a row on the default clock, well within the 10 s, so the second one needs no run.
  plan_updates(w.root);
  plan_updates(w.root);
  EXPECT_EQ(w.updates_runs(), 1u);
  // Neither the time nor the root has changed to speak of; the other account alone makes the entry
  // unusable and forces the second run.
  seen("bob@example.org");
  plan_updates(w.root);
  EXPECT_EQ(w.updates_runs(), 2u);
  reset_account_scope_for_tests();
}

TEST(PlanUpdates, DaemonRouteAnswersFirst) {
  // Uses StandinWorld directly because PlanWorld declares an empty list of routes. The cache and
  // the service state are therefore cleared by hand.
  StandinWorld w;
  clear_plan_updates_cache();
  reset_service_state_for_tests();
  const std::string root = w.app.string();
  w.scenario({{"answers", {{"cloud.plan.updates", {{"plans", Json::array()}, {"project_root", root}}}}}});
  Json answer = write_record(plan_updates(root));
  EXPECT_EQ(answer["available"], true) << answer.dump();
  EXPECT_EQ(answer["doc"]["query"]["project_root"], root);
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/plan/updates"), 1u);
  EXPECT_EQ(w.runs({"cloud", "plan", "updates"}).size(), 0u);
  clear_plan_updates_cache();
}

// The goal holds a tab and a line break to exercise the escaping. The first session leaves its
// optional fields empty and the second fills two of them, so both forms show up in the request.
PlanBodyV1 body() {
  PlanBodyV1 b;
  b.title = "Title";
  b.goal = "Goal\twith\ntabs";
  b.sessions = {{"s1", "developer", "Do it", std::nullopt, std::nullopt, std::nullopt},
                {"s2", "tester", "Test it", "sub", "t-1", std::nullopt}};
  return b;
}

TEST(PlanPublish, SendsTheExactCompactRequest) {
  PlanWorld w;
  const std::string key = "0123abcd-0123-4567-89ab-0123456789ab";
  Json answer = write_record(plan_publish(w.root, "plan_abcdefgh1", 3, body(), key));
  EXPECT_EQ(answer, Json::parse(R"({"ok":true,"plan_id":"plan_standin00001","version":1})"));
  ASSERT_EQ(w.inputs("publish").size(), 1u);
  // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces count
  // too. An empty folder is written as null, while an empty task id leaves its key out.
  EXPECT_EQ(w.inputs("publish")[0],
            R"({"idempotency_key":"0123abcd-0123-4567-89ab-0123456789ab","plan_id":"plan_abcdefgh1",)"
            R"("supersedes_version":3,"body":{"title":"Title","goal":"Goal\twith\ntabs","sessions":[)"
            R"({"slot":"s1","role":"developer","brief":"Do it","folder":null},)"
            R"({"slot":"s2","role":"tester","brief":"Test it","folder":"sub","task_id":"t-1"}]}})");
  EXPECT_EQ(w.runs({"cloud", "plan", "publish", "--json"}).front()["cwd"], w.root);

  PlanBodyV1 twice = body();
  twice.sessions[1].slot = "s1";
  PlanBodyV1 all = body();
  all.sessions[0].slot = "all";
  // Each row breaks one rule: a plan id without the version it replaces, that version without an
  // id, version 0, capitals in the key, a slot used twice, the reserved slot name "all", a root
  // like an option, a root that does not exist, and a root with a NUL byte. The last needs the
  // explicit length 2, since a plain literal would end at the NUL and leave the good root. The
  // first row spells out the types for the rest.
  for (auto [root, id, sup, b, k] :
       {std::tuple{w.root, std::optional<std::string>("plan_abcdefgh1"), std::optional<int64_t>(), body(), key},
        {w.root, std::nullopt, 2, body(), key},
        {w.root, "plan_abcdefgh1", 0, body(), key},
        {w.root, std::nullopt, std::nullopt, body(), "0123ABCD-0123-4567-89ab-0123456789ab"},
        {w.root, std::nullopt, std::nullopt, twice, key},
        {w.root, std::nullopt, std::nullopt, all, key},
        {"--x", std::nullopt, std::nullopt, body(), key},
        {w.root + "/gone", std::nullopt, std::nullopt, body(), key},
        {w.root + std::string("\0x", 2), std::nullopt, std::nullopt, body(), key}})
    EXPECT_EQ(write_record(plan_publish(root, id, sup, b, k)),
              Json::parse(R"({"ok":false,"code":"invalid_argument"})"));
  // Still the one run from the good request above; none of the nine refused ones reached the tool.
  EXPECT_EQ(w.inputs("publish").size(), 1u);

  // The tool missing: told by the run's code.
  w.uninstall();
  // The request itself is valid here, so the code can only come from the attempt to run the tool.
  EXPECT_EQ(write_record(plan_publish(w.root, std::nullopt, std::nullopt, body(), key)),
            Json::parse(R"({"ok":false,"code":"not_installed"})"));
}

TEST(PlanPublish, ReadsTheAnswer) {
  const std::string sha = "sha256:" + std::string(64, 'f');
  // The checksum is accepted in the tool's answer but not handed on to the caller.
  Json ok = {{"ok", true}, {"plan_id", "plan_abcdefgh1"}, {"version", 3}, {"content_sha256", sha}};
  EXPECT_EQ(write_record(read_plan_publish_answer(true, ok.dump())),
            Json::parse(R"({"ok":true,"plan_id":"plan_abcdefgh1","version":3})"));
  // The success answer is read strictly: one unknown key turns it into "failed", even though
  // everything else is right.
  Json extra = ok;
  extra["more"] = 1;
  EXPECT_EQ(write_record(read_plan_publish_answer(true, extra.dump())), Json::parse(R"({"ok":false,"code":"failed"})"));
  // A stale version passes on the current version, 4, next to the code. An `error` that is a
  // string instead of a record has no code to read and ends as "failed".
  EXPECT_EQ(write_record(read_plan_publish_answer(false, R"({"error":{"code":"stale_version","current_version":4}})")),
            Json::parse(R"({"ok":false,"code":"stale_version","current_version":4})"));
  EXPECT_EQ(write_record(read_plan_publish_answer(false, R"({"error":"strange"})")),
            Json::parse(R"({"ok":false,"code":"failed"})"));
}

// The commands refuse a bad root or request themselves, before any
// background work, and run nothing for it; a good one reaches the tool.
TEST(PlanCommands, RefuseBeforeTheBackgroundStep) {
  PlanWorld w;
  Dispatcher disp;
  ASSERT_TRUE(register_feature(disp, "plans"));
  const std::string key = "0123abcd-0123-4567-89ab-0123456789ab";
  // Goes through the registered command with its JSON argument names; a null planId or supersedes
  // counts as not given.
  auto publish = [&](const std::string& root, Json plan_id, Json supersedes) {
    return testing::call_command(disp, "plan_publish",
                                 {{"projectRoot", root},
                                  {"planId", plan_id},
                                  {"supersedes", supersedes},
                                  {"body", write_record(body())},
                                  {"idempotencyKey", key}})
        .value();
  };
  EXPECT_EQ(testing::call_command(disp, "plan_updates", {{"projectRoot", "--help"}}).value(),
            Json::parse(R"({"ok":true,"available":false,"code":"no_project"})"));
  const Json refused = Json::parse(R"({"ok":false,"code":"invalid_argument"})");
  EXPECT_EQ(publish("  ", nullptr, nullptr), refused);
  // The rule that a plan id needs the version it replaces holds on this path as well.
  EXPECT_EQ(publish(w.root, "plan_abcdefgh1", nullptr), refused);
  EXPECT_EQ(w.runs({"cloud", "plan"}).size(), 0u);
  EXPECT_EQ(publish(w.root, nullptr, nullptr), Json::parse(R"({"ok":true,"plan_id":"plan_standin00001","version":1})"));
  EXPECT_EQ(w.inputs("publish").size(), 1u);
}

TEST(PlanRelease, TakesExactlyOneMatchingOfferAndTheConfirmedText) {
  PlanWorld w;
  // Plan id and version 2 are fixed, so a directive, built as plan, version and slot, can disagree
  // with them: the one with version 3 below is invalid.
  auto release = [&](const std::string& directive, const std::string& goal, std::optional<std::string> brief,
                     const std::string& agent = "a1") {
    return write_record(plan_release(w.root, "plan_abcdefgh1", 2, directive, agent, goal, brief));
  };
  // Slot s1 is offered to both a1 and a2, so the agent has to take part in the match. The a1 offer
  // without a slot and the a3 offer with a slot literally named "all" tell the two meanings of
  // "all" apart.
  w.with(
      {{"plan_updates",
        {{"json", updates_doc(w.root, Json::array({offer("a1", "s1", "B"), offer("a2", "s1", "B"),
                                                   offer("a1", std::nullopt, nullptr), offer("a3", "all", "B")}))}}}});
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it", "B"), Json::parse(R"({"ok":true,"released":true})"));
  ASSERT_EQ(w.inputs("release").size(), 1u);
  // The caller never passes the release id; it is looked up in the matching offer and sent from
  // there.
  EXPECT_EQ(w.inputs("release")[0], R"({"release_id":")" + kRelease + R"(","version":2,"goal":"Ship it","brief":"B"})");
  // Without a slot and without a brief on both sides, the offer matches, and the brief is sent as
  // null instead of being left out.
  EXPECT_EQ(release("plan_abcdefgh1:2:all", "Ship it", std::nullopt)["ok"], true);
  EXPECT_EQ(w.inputs("release")[1],
            R"({"release_id":")" + kRelease + R"(","version":2,"goal":"Ship it","brief":null})");

  // Refused before the release runs.
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it ", "B")["code"], "digest_mismatch");
  // A brief that is missing on the caller's side differs from the offered "B", just as one
  // trailing space in the goal does.
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it", std::nullopt)["code"], "digest_mismatch");
  // `:all` means an offer without a slot. The a3 offer has a slot of that name, which is not the
  // same, so nothing matches.
  EXPECT_EQ(release("plan_abcdefgh1:2:all", "Ship it", "B", "a3")["code"], "not_offered");
  EXPECT_EQ(release("plan_abcdefgh1:2:s9", "Ship it", "B")["code"], "not_offered");
  EXPECT_EQ(release("plan_abcdefgh1:3:s1", "Ship it", "B")["code"], "invalid_argument");
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it", "B", "a 1"),
            Json::parse(R"~({"ok":false,"code":"invalid_argument",)~"
                        R"~("error":"Ondrel did not take the release (an error in the app)"})~"));
  // Two identical offers are one too many: the release is refused instead of taking the first. No
  // cache is cleared in between, yet the changed offers must already be seen.
  w.with({{"plan_updates",
           {{"json", updates_doc(w.root, Json::array({offer("a1", "s1", "B"), offer("a1", "s1", "B")}))}}}});
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it", "B")["code"], "not_offered");
  // The two runs are the successful releases at the top; every refusal since then stopped before
  // the tool.
  EXPECT_EQ(w.inputs("release").size(), 2u);

  // The companion tool's own refusals.
  w.with({{"plan_updates", {{"json", updates_doc(w.root, Json::array({offer("a1", "s1", "B")}))}}},
          {"plan_release", {{"json", {{"ok", false}, {"error", {{"code", "superseded"}}}}}, {"exit", 1}}}});
  EXPECT_EQ(release("plan_abcdefgh1:2:s1", "Ship it", "B"),
            Json::parse(R"({"ok":false,"code":"superseded","error":"a newer version of the plan is out; load it"})"));
  // The same code that the app gives for its own missing match is not taken over from the tool; it
  // becomes "failed".
  EXPECT_EQ(write_record(read_plan_release_answer(false, R"({"error":{"code":"not_offered"}})"))["code"], "failed");
  // An answer can be `ok` and still say that nothing was released, and that is passed on
  // unchanged.
  EXPECT_EQ(write_record(read_plan_release_answer(true, R"({"ok":true,"released":false})")),
            Json::parse(R"({"ok":true,"released":false})"));
}

TEST(PlanRelease, NoServiceRunningIsUnsupportedAndStartsNone) {
  // No service is connected, so nothing can say that the verb is offered. The missing process id
  // at the end shows that asking did not start one.
  PlanWorld w(false);
  EXPECT_FALSE(plan_send_offered());
  EXPECT_EQ(
      write_record(plan_release(w.root, "plan_abcdefgh1", 2, "plan_abcdefgh1:2:s1", "a1", "Ship it", "B"))["code"],
      "unsupported");
  EXPECT_FALSE(w.daemon_pid());
}

TEST(PlanRelease, OfferedOnlyWhenTheToolSaysSo) {
  PlanWorld w;
  EXPECT_TRUE(plan_send_offered());
  // This scenario names no commands at all, and the reset drops the state left by the connection
  // that PlanWorld made.
  w.scenario({{"routes", Json::array()}});
  reset_service_state_for_tests();
  EXPECT_FALSE(plan_send_offered());
  EXPECT_EQ(
      write_record(plan_release(w.root, "plan_abcdefgh1", 2, "plan_abcdefgh1:2:s1", "a1", "Ship it", "B"))["code"],
      "unsupported");
}

TEST(PlanRelease, TheVerbsFirstEntryDecidesTheCapability) {
  EXPECT_FALSE(cli_offers_cloud_plan_verb(std::nullopt, "release"));
  // A bare string offers the verb; a record does so only if `via` lists "cli", and a missing `via`
  // means no. Entries of other verbs are skipped, then the first entry of the verb settles it:
  // socket only, followed by a cli entry, stays false, and cli followed by an empty `via` stays
  // true.
  for (auto [plan_verbs, offered] : {
           std::pair{R"(["release"])", true},
           {R"([{"verb":"release","via":["socket","cli"]}])", true},
           {R"([{"verb":"release","via":["socket"]}])", false},
           {R"([{"verb":"release"}])", false},
           {R"([{"verb":"release","via":["socket"]},"release"])", false},
           {R"([{"verb":"release","via":["socket"]},{"verb":"release","via":["cli"]}])", false},
           {R"(["publish",{"verb":"release","via":["cli"]},{"verb":"release","via":[]}])", true},
       }) {
    SCOPED_TRACE(plan_verbs);
    Json doc = {{"commands", {{"cloud.plan", Json::parse(plan_verbs)}}}};
    EXPECT_EQ(cli_offers_cloud_plan_verb(doc, "release"), offered);
  }
}

}  // namespace
}  // namespace ondrel
