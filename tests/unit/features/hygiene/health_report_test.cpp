/*
 * Exercises the health report from its pure parts up to the qv_health command. The first tests
 * turn parsed doctor and integrations documents into a summary, an entry list and a whole report,
 * with no tool run. The HealthCache tests then fix how long a stored report is served, and the
 * HealthCommand tests drive the command through a dispatcher and count how often the tool ran. The
 * stored report outlives a single test, so both fixtures forget it on the way out.
 */
#include "features/hygiene/health_report.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/attach/claude_json.hpp"
#include "features/hygiene/service_status.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::hygiene {
namespace {

Json summary(const char* doctor, bool registered = false) {
  return write_record(doctor_summary(Json::parse(doctor), registered));
}

TEST(HealthReport, SummaryFromChecksOrFromTotals) {
  struct Case {
    const char* doctor;
    bool registered;
    const char* expected;  // passed, total, needs_attention, attention names, listed
  };
  // The leading blanks and the double space are deliberate: the check has to be recognised by its
  // cleaned head, "Claude Code instructions", and not by the raw name.
  const char* instructions = R"({"name":"  Claude Code instructions  missing","ok":false})";
  std::string only_left_out = std::string(R"({"total":9,"checks":[)") + instructions + "]}";
  std::string mixed = std::string(R"({"checks":[)") + instructions +
                      R"(,"bare",{"name":"Disk  low","ok":false},{"name":"Opt","scored":false,"ok":false},)"
                      R"({"name":"Extra","scored":false,"needs_attention":true},{"ok":false}]})";
  // Totals are used when checks is empty or absent. A negative passed becomes null on its own, but
  // a negative or fractional total makes the whole summary null. In the last row the one check is
  // left out, and the result is 0 of 0: the total of 9 is not used, because the list was not empty
  // to begin with.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"checks":[],"total":7,"passed":5})", false,
            R"({"passed":5,"total":7,"needs_attention":0,"attention":[],"listed":0})"},
           {R"({"total":3,"passed":-1,"needs_attention":2})", false,
            R"({"passed":null,"total":3,"needs_attention":2,"attention":[],"listed":0})"},
           {R"({"total":-1})", false, "null"},
           {R"({"total":2.5})", false, "null"},
           {R"({"checks":"x"})", false, "null"},
           {only_left_out.c_str(), true, R"({"passed":0,"total":0,"needs_attention":0,"attention":[],"listed":0})"},
       })
    EXPECT_EQ(summary(c.doctor, c.registered), Json::parse(c.expected)) << c.doctor;

  // Registered: the instructions check goes; the bare string counts and
  // passes; an unscored failure is neither counted nor listed; a nameless
  // failing check counts but yields no finding, so it counts as passed.
  Json with = summary(mixed.c_str(), true);
  // Six entries less the instructions check and the unscored "Opt" leave 4. "Disk" and "Extra"
  // need attention, so passed is 4 - 2 = 2. "Extra" is unscored too, but its explicit
  // needs_attention brings it back in.
  EXPECT_EQ(with["total"], 4);
  EXPECT_EQ(with["needs_attention"], 2);
  EXPECT_EQ(with["passed"], 2);
  EXPECT_EQ(with["attention"][0]["name"], "Disk");
  EXPECT_EQ(with["attention"][1]["name"], "Extra");
  Json without = summary(mixed.c_str(), false);
  EXPECT_EQ(without["total"], 5);
  EXPECT_EQ(without["attention"][0]["name"], "Claude Code instructions");
  // A passing instructions check is always kept.
  EXPECT_EQ(summary(R"({"checks":[{"name":"Claude Code instructions","ok":true}]})", true)["total"], 1);
}

// An entry stays only if detected is the boolean true, so "Gemini" with a string and "Codex"
// without the flag are dropped. The in_app match ignores blanks around the name but needs the full
// name, while the written name keeps its blanks. A check that is not an object, such as 7, becomes
// a nameless failed one.
TEST(HealthReport, IntegrationsKeepOnlyDetectedEntries) {
  auto list = write_record(integration_entries(Json::parse(R"({"integrations":[
      {"detected":true,"ok":true,"checks":[{"name":"MCP","ok":true},{"ok":"yes"},7]},
      {"name":" Claude Code ","detected":true},
      {"name":"Claude Code Pro","detected":true},
      {"name":"Gemini","detected":"true"},
      {"name":"Codex"}]})")));
  EXPECT_EQ(list, Json::parse(R"([
      {"name":"Unknown","ok":true,"in_app":false,"checks":[{"name":"MCP","ok":true},{"name":"","ok":false},{"name":"","ok":false}]},
      {"name":" Claude Code ","ok":false,"in_app":true,"checks":[]},
      {"name":"Claude Code Pro","ok":false,"in_app":false,"checks":[]}])"));
  // A list of the wrong type gives no value, which differs from an empty list: the report turns
  // the first into an error.
  EXPECT_FALSE(integration_entries(Json::parse(R"({"integrations":{}})")));
}

TEST(HealthReport, ErrorsSayWhichHalfFailedAndAskForTheToolOnlyWhenNeeded) {
  int asked = 0;
  auto located = [&](bool yes) {
    // The returned callback outlives this call, so yes is copied into it, while the counter is
    // captured by reference to add up over the whole test.
    return [&asked, yes] {
      ++asked;
      return yes;
    };
  };
  Json whole = write_record(assemble_report({Json::parse(R"({"version":"ondrel 3.12.1","total":1})"),
                                             Json::parse(R"({"integrations":[]})"), false, located(true)},
                                            42));
  EXPECT_EQ(
      json::dump(whole),
      R"({"checked_at":42,"version":"ondrel 3.12.1","doctor":{"passed":null,"total":1,"needs_attention":0,"attention":[],"listed":0},"doctor_error":null,"integrations":[],"integrations_error":null})");
  EXPECT_EQ(asked, 0);

  // Both halves are unusable here, yet the tool is looked up once for the two of them: asked goes
  // from 0 to 1.
  Json broken = write_record(
      assemble_report({Json::parse(R"({"version":5,"total":-1})"), Json::parse("{}"), false, located(true)}, 1));
  EXPECT_EQ(broken["version"], nullptr);
  EXPECT_EQ(broken["doctor_error"], kNoDoctorAnswer);
  EXPECT_EQ(broken["integrations_error"], kNoIntegrations);
  EXPECT_EQ(asked, 1);

  Json missing = write_record(assemble_report({std::nullopt, std::nullopt, false, located(false)}, 1));
  EXPECT_EQ(missing["doctor_error"], kNotOnPath);
  // With the tool absent, the doctor error alone carries the reason and the integrations error
  // stays null.
  EXPECT_EQ(missing["integrations_error"], nullptr);
}

class HealthCache : public ::testing::Test {
 protected:
  void TearDown() override { forget_report(); }
};

TEST_F(HealthCache, FreshForJustUnderTenMinutesOrSinceAGivenInstant) {
  // An hour in the past, so the report is already too old by the real clock. The age checks pass
  // their own current time, 599 and 600 seconds after storing, and the limit itself counts as
  // expired.
  const auto stored = std::chrono::steady_clock::now() - std::chrono::hours(1);
  store_report_for_tests(HealthReport{.checked_at = 1}, stored);
  EXPECT_TRUE(cached_report(std::nullopt, stored + std::chrono::seconds(599)));
  EXPECT_FALSE(cached_report(std::nullopt, stored + std::chrono::seconds(600)));
  // With a given instant the age no longer matters: the hour-old report is accepted if it was
  // stored at that instant or later, and refused when the instant is one nanosecond after it.
  EXPECT_TRUE(cached_report(stored));
  EXPECT_FALSE(cached_report(stored + std::chrono::nanoseconds(1)));
  EXPECT_EQ(stored_report()->checked_at, 1u);
  forget_report();
  EXPECT_FALSE(stored_report());
}

// The command against the stand-in tool.
class HealthCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this variable the .claude.json that a test writes under the world's home is the one
    // consulted. The resets below drop answers that an earlier test in the same process may have
    // left.
    world.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
    reset_claude_json_cache_for_tests();
    forget_ondrel_state();
    ASSERT_TRUE(register_feature(disp, "hygiene"));
  }
  void TearDown() override {
    forget_ondrel_state();
    reset_claude_json_cache_for_tests();
  }
  testing::CommandAnswer health(Json args) { return testing::call_command(disp, "qv_health", std::move(args)); }
  size_t doctor_runs() { return world.runs({"doctor", "--json"}).size(); }

  testing::StandinWorld world;
  Dispatcher disp;
};

TEST_F(HealthCommand, BuildsOnceForConcurrentCallsAndServesTheCacheAfterwards) {
  // With nothing stored, cachedOnly answers null and starts no build, which the single doctor run
  // counted below confirms.
  EXPECT_EQ(health({{"cachedOnly", true}}).value(), Json());
  // The delay keeps the first build running while the second call arrives. std::launch::async is
  // needed as well, since deferred calls would run one after the other at get().
  world.scenario({{"doctor_sleep_ms", 1500}});
  auto a = std::async(std::launch::async, [&] { return health({{"force", false}}); });
  auto b = std::async(std::launch::async, [&] { return health({{"force", false}}); });
  Json ra = a.get().value(), rb = b.get().value();
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(doctor_runs(), 1u);
  EXPECT_EQ(world.runs({"doctor", "integrations", "--json"}).size(), 1u);
  // The stand-in's doctor fails its Claude Code instructions check: kept
  // without a registered server.
  EXPECT_EQ(ra["version"], "ondrel 3.12.17");
  EXPECT_EQ(ra["doctor"]["total"], 4);
  EXPECT_EQ(ra["doctor"]["attention"].size(), 2u);
  EXPECT_EQ(ra["integrations"].size(), 2u);
  EXPECT_EQ(ra["doctor_error"], nullptr);

  EXPECT_EQ(health({}).value(), ra);
  // cachedOnly wins over force: the stored report comes back and the run count stays at 1.
  EXPECT_EQ(health({{"cachedOnly", true}, {"force", true}}).value(), ra);
  EXPECT_EQ(doctor_runs(), 1u);
  world.scenario({});
  // Once the server is registered, the failing instructions check is left out, so total falls from
  // 4 to 3 and attention from 2 to 1. The cached report is still fresh, hence the force.
  world.write("home/.claude.json", R"({"mcpServers":{"ondrel":{}}})");
  Json forced = health({{"force", true}}).value();
  EXPECT_EQ(doctor_runs(), 2u);
  EXPECT_EQ(forced["doctor"]["total"], 3);
  EXPECT_EQ(forced["doctor"]["attention"].size(), 1u);

  // A forgotten report is built again without force.
  ASSERT_TRUE(testing::call_command(disp, "qv_instance_changed", Json::object()).ok);
  EXPECT_EQ(health({{"cachedOnly", true}}).value(), Json());
  health({});
  EXPECT_EQ(doctor_runs(), 3u);
}

TEST_F(HealthCommand, AMissingToolOrAFailingDoctorIsReportedInsideTheReport) {
  // A failing tool does not fail the command: value() still holds a report, with the reasons in
  // its error fields. A badly typed argument, tried at the end, does fail the call.
  world.scenario({{"doctor_exit", 1}, {"integrations", {{"other", 1}}}});
  Json failed = health({}).value();
  EXPECT_EQ(failed["doctor"], nullptr);
  EXPECT_EQ(failed["doctor_error"], kNoDoctorAnswer);
  EXPECT_EQ(failed["integrations_error"], kNoIntegrations);

  world.uninstall();
  Json missing = health({{"force", true}}).value();
  EXPECT_EQ(missing["doctor_error"], kNotOnPath);
  EXPECT_EQ(missing["integrations_error"], nullptr);
  EXPECT_EQ(missing["version"], nullptr);

  auto bad = health({{"force", "yes"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("invalid args `force`"), std::string::npos) << bad.text;
}

TEST_F(HealthCommand, LargeDocumentsAreReadWholeNotDroppedAsNoAnswer) {
  // 9 << 20 is 9,437,184 bytes of padding in each of the two documents. If the output were cut
  // short, the JSON would no longer parse and the error fields would be filled.
  const std::string pad(9u << 20, 'x');
  world.scenario(
      {{"doctor_doc", {{"total", 3}, {"passed", 3}, {"pad", pad}}},
       {"integrations", {{"integrations", Json::array({{{"name", "Codex"}, {"detected", true}}})}, {"pad", pad}}}});
  Json large = health({{"force", true}}).value();
  EXPECT_EQ(large["doctor"]["total"], 3);
  EXPECT_EQ(large["doctor_error"], nullptr);
  EXPECT_EQ(large["integrations"].size(), 1u);
}

}  // namespace
}  // namespace ondrel::hygiene
