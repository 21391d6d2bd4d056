/*
 * Drives the quiet actions, the services view, the posture and the versions through the
 * dispatcher, against a simulated tool, service and proxy. An action runs a tool command, and the
 * tests then read the effect back from the status commands, the process list, the recorded runs or
 * the mark file. Much of what is read is kept in the process: the stopped mark, the proxy status,
 * the capabilities and the health report. The fixture clears such state before and after a test,
 * and several tests depend on which of these an action drops and which it leaves.
 */
#include "features/hygiene/quiet_actions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "base/places.hpp"
#include "features/access/proxy_status.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/service.hpp"
#include "features/hygiene/health_report.hpp"
#include "features/hygiene/posture.hpp"
#include "features/hygiene/service_status.hpp"
#include "features/hygiene/versions.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::hygiene {
namespace {

// The second field, the error output, is searched first, and the first field serves when it is
// blank. If both are blank, a fixed sentence stands in. The chosen line is trimmed.
TEST(QuietActions, FailureTextIsTheFirstNonBlankLineCut) {
  struct Case {
    CliOutput out;
    std::string text;
  };
  // The cut is at 200 characters, not bytes: 199 letters plus one two-byte character take 201
  // bytes, which is why the expected text is substr(0, 201). A cut at 200 bytes would split the
  // last character.
  const std::string long_line = std::string(199, 'a') + "\u00e9" + std::string(50, 'b');
  for (const Case& c : std::initializer_list<Case>{
           {{"", "", false}, "Ondrel refused it."},
           {{"\nsecond line\r\n", " \n\r\n", false}, "second line"},
           {{"out", "  err first  \nerr two", false}, "err first"},
           {{long_line, "", false}, long_line.substr(0, 201)},
       })
    EXPECT_EQ(quiet_failure_text(c.out), c.text);
  // Dots become spaces and --json is appended, which turns a status kind into the words for the
  // command line.
  EXPECT_EQ(status_fallback_words("a.b.c"), "a b c --json");
  EXPECT_EQ(status_fallback_words("plain"), "plain --json");
}

class QuietCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stopped mark is a file in this folder, so it has to point into the test world before an
    // action can write it.
    set_service_data_folder(world.app);
    forget_ondrel_state();
    forget_proxy_status();
    ASSERT_TRUE(register_feature(disp, "hygiene"));
  }
  void TearDown() override {
    forget_ondrel_state();
    forget_proxy_status();
  }
  testing::CommandAnswer quiet(const std::string& action) {
    return testing::call_command(disp, "qv_quiet_action", {{"action", action}});
  }
  Json services() { return testing::call_command(disp, "qv_services", Json::object()).value(); }

  testing::StandinWorld world;
  Dispatcher disp;
};

TEST_F(QuietCommands, StopAndStartTheServiceWithTheMarkThatOutlivesTheRun) {
  ASSERT_TRUE(quiet("service-start").ok);
  Json up = services();
  EXPECT_EQ(up["service"]["listening"], true);
  // Listening and local_read are separate facts: a service can accept connections and still refuse
  // to be read, as a later test shows.
  EXPECT_EQ(up["service"]["local_read"], true);
  EXPECT_EQ(up["service"]["version"], "3.12.17");
  EXPECT_EQ(up["service"]["stopped_by_you"], false);
  EXPECT_EQ(up["service"]["autostart"], nullptr);
  EXPECT_EQ(up["proxy"], Json::parse(R"({"up":false,"port":null})"));
  EXPECT_EQ(up["capabilities"], true);

  // Stored just so that its disappearance after the stop can be seen. The pid is likewise read
  // while the service still runs, to check afterwards that the process has ended.
  store_report_for_tests(HealthReport{.version = "x"}, std::chrono::steady_clock::now());
  auto pid = world.daemon_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(quiet("service-stop").ok);
  EXPECT_FALSE(testing::StandinWorld::alive(*pid));
  EXPECT_FALSE(stored_report());  // forgotten
  Json down = services();
  EXPECT_EQ(down["service"]["listening"], false);
  EXPECT_EQ(down["service"]["stopped_by_you"], true);
  EXPECT_TRUE(std::filesystem::exists(world.app / "ondrel-service-stopped"));
  // Asking again does not start it behind the person's back.
  EXPECT_EQ(services()["service"]["listening"], false);

  // Enabling the service clears the mark in memory and removes its file, so the stop no longer
  // holds for this run or the next.
  ASSERT_TRUE(quiet("service-enable").ok);
  EXPECT_EQ(services()["service"]["stopped_by_you"], false);
  EXPECT_FALSE(std::filesystem::exists(world.app / "ondrel-service-stopped"));
}

// When the service refuses its capabilities it still counts as listening, but local_read is false
// and the version is null, since the command line's answer has no version to fill in. A version
// with a note behind it is passed on unchanged.
TEST_F(QuietCommands, AServiceThatRefusesItsCapabilitiesAndAVersionWithANote) {
  struct Case {
    Json scenario;
    bool local_read;
    Json version;  // the command line's capabilities name no version
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"no_capabilities", true}}, false, nullptr},
           {{{"version", "3.12.17 (build abc)"}}, true, "3.12.17 (build abc)"},
       }) {
    world.scenario(c.scenario);
    ASSERT_TRUE(quiet("service-start").ok) << c.scenario;
    Json svc = services()["service"];
    EXPECT_EQ(svc["listening"], true) << c.scenario;
    EXPECT_EQ(svc["local_read"], c.local_read) << c.scenario;
    EXPECT_EQ(svc["version"], c.version) << c.scenario;
  }
}

TEST_F(QuietCommands, ProxyAndSwitchesChangeWhatTheStatusesReport) {
  // The service has to be up for the posture read further down to report "service" as its source.
  ASSERT_TRUE(quiet("service-start").ok);
  ASSERT_TRUE(quiet("proxy-start").ok);
  // The proxy really listens: its health answer, its one listening process
  // and its program are what the status checks.
  Json proxy = services()["proxy"];
  EXPECT_EQ(proxy["up"], true);
  // Read before the stop, so that the old process can be checked once the proxy has been told to
  // end.
  auto pid = world.pid_in("proxy.pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(proxy["port"], Json::parse(testing::read_text(world.data / "standin-state.json"))["proxy_port"]);
  ASSERT_TRUE(quiet("proxy-stop").ok);
  EXPECT_FALSE(testing::StandinWorld::alive(*pid));
  // The proxy's status is kept for 20 seconds; a quiet action does not drop it.
  EXPECT_EQ(services()["proxy"]["up"], true);
  // Dropping the kept status by hand forces a new check, which now finds the proxy down.
  forget_proxy_status();
  EXPECT_EQ(services()["proxy"], Json::parse(R"({"up":false,"port":null})"));
  ASSERT_TRUE(quiet("telemetry-off").ok);
  Json posture = testing::call_command(disp, "qv_posture", Json::object()).value();
  EXPECT_EQ(posture["security"]["state"], "ok");
  EXPECT_EQ(posture["security"]["via"], "service");
  EXPECT_EQ(posture["security"]["doc"]["secrets_detection"], true);
  EXPECT_EQ(posture["telemetry"]["doc"]["preference"], "off");
  auto runs = world.runs({"telemetry", "off"});
  // The switch runs the tool exactly once, with the home folder as its working directory.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["cwd"], world.home.string());
}

TEST_F(QuietCommands, AChangedInstanceIsAskedForItsCapabilitiesAgain) {
  // No service: the command line's answer is kept, a missing one for hours.
  world.scenario({{"daemon_no_start", true}, {"capabilities_kind", "other"}});
  EXPECT_EQ(services()["capabilities"], false);
  // From here the tool would give a usable answer, so the false that follows can only come from
  // the answer kept before.
  world.scenario({{"daemon_no_start", true}});
  EXPECT_EQ(services()["capabilities"], false);
  EXPECT_FALSE(read_ondrel_capabilities());
  ASSERT_TRUE(testing::call_command(disp, "qv_instance_changed", Json::object()).ok);
  // Forgotten for every reader, not only for the health view.
  EXPECT_TRUE(read_ondrel_capabilities());
  EXPECT_EQ(services()["capabilities"], true);
  // Five reads cost two runs: one before the instance changed, whose answer served three reads,
  // and one after it, shared by the last two.
  EXPECT_EQ(world.runs({"capabilities"}).size(), 2u);
}

TEST_F(QuietCommands, FailuresAndUnknownNames) {
  world.scenario(
      {{"fail",
        {{"daemon stop", {{"err", "\n  the service is busy  \n"}, {"exit", 1}}}, {"proxy stop", {{"exit", 2}}}}}});
  // The tool's message is cut to its first non-blank line and trimmed. The proxy failure below
  // prints nothing and so gets the fixed sentence.
  auto busy = quiet("service-stop");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, "the service is busy");
  EXPECT_TRUE(service_quiet());  // set before the run, kept after its failure
  EXPECT_EQ(quiet("proxy-stop").text, "Ondrel refused it.");

  // Names must match exactly, including case. An unknown one is refused before a command is run,
  // so the mark stays as it was and the daemon run count remains at the 1 from the failed stop.
  for (std::string name : {"Service-Stop", "", "setup-fix"}) {
    auto r = quiet(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, name + " is not an action the app runs.");
  }
  EXPECT_TRUE(service_quiet());
  EXPECT_EQ(world.runs({"daemon"}).size(), 1u);
  EXPECT_FALSE(testing::call_command(disp, "qv_quiet_action", Json::object()).ok);
}

TEST_F(QuietCommands, TheStoppedMarkAndItsFileAgreeAfterRacingStopsAndStarts) {
  // Whichever call ends last decides both what this run says and what the
  // next start of the application reads back.
  for (int round = 0; round < 200; ++round) {
    std::thread stop([] { set_service_quiet(true); });
    std::thread start([] { set_service_quiet(false); });
    stop.join();
    start.join();
    // Either outcome is accepted; what must hold is that memory and file agree. That requires
    // set_service_quiet to change both as one step, because interleaved calls could leave the flag
    // from one and the file from the other. Both threads are joined first, so nothing is still
    // writing during the comparison.
    ASSERT_EQ(service_quiet(), std::filesystem::exists(world.app / "ondrel-service-stopped")) << "round " << round;
  }
}

// Comparing the dumped text also fixes the key order, with "z" before "a" inside doc, and keeps a
// null via apart from an absent one. An unknown state does not pass through: it becomes an error
// with a default reason and no via.
TEST(PostureRead, EveryFormOfAStatusRecordIsWrittenAsItCame) {
  for (const char* text :
       {R"({"state":"ok","via":"service","doc":{"z":1,"a":[2]}})", R"({"state":"ok","via":"cli","doc":{}})",
        R"({"state":"error","via":"cli","why":"Ondrel failed."})", R"({"state":"error","via":null,"why":"Not asked."})",
        R"({"state":"error","why":"Ondrel gave no answer."})", R"({"state":"unsupported","why":"Not yet."})"})
    EXPECT_EQ(json::dump(write_record(status_read(Json::parse(text)))), text);
  EXPECT_EQ(json::dump(write_record(status_read(Json::parse(R"({"state":"odd"})")))),
            R"({"state":"error","why":"Ondrel gave no answer."})");
}

TEST_F(QuietCommands, PostureAndVersionsWithoutTheServiceOrTheTool) {
  // No service: the command line answers.
  set_service_quiet(true);
  // The command line's list names security.status and update.status. Telemetry is missing from it
  // and is therefore reported as unsupported, not as an error.
  world.scenario({{"no_status", {"telemetry.status"}},
                  {"capabilities_cli", {{"json", {{"kinds", {"security.status", "update.status"}}}}}}});
  Json posture = testing::call_command(disp, "qv_posture", Json::object()).value();
  EXPECT_EQ(posture["security"]["via"], "cli");
  EXPECT_EQ(posture["security"]["doc"]["path_jail"], true);
  EXPECT_EQ(
      json::dump(posture["telemetry"]),
      R"({"state":"unsupported","why":"This Ondrel version has no telemetry.status yet. It comes with a Ondrel update."})");

  // The file ends in a newline that must not reach pinned_here.
  testing::write_text(world.app / "ondrel-pinned-version", "3.12.1\n");
  Json v = testing::call_command(disp, "qv_versions", Json::object()).value();
  EXPECT_EQ(v["state"], "ok");
  EXPECT_EQ(v["current"], "3.12.17");
  EXPECT_EQ(v["pinned_here"], "3.12.1");

  world.uninstall();
  // The place where the tool was found is remembered, so removing the tool is not enough: without
  // this call the old path could still be used.
  forget_ondrel_location();
  // Two hours is far beyond the ten minutes for which a report is served, yet its version is still
  // used as current when the tool can no longer be asked.
  store_report_for_tests(HealthReport{.version = "ondrel 3.12.9"},
                         std::chrono::steady_clock::now() - std::chrono::hours(2));
  Json gone = testing::call_command(disp, "qv_versions", Json::object()).value();
  EXPECT_EQ(gone["state"], "error");
  EXPECT_EQ(gone["current"], "ondrel 3.12.9");
  EXPECT_EQ(gone["kept"], nullptr);
  Json none = testing::call_command(disp, "qv_posture", Json::object()).value();
  // The command line's list is kept ten minutes: security is still asked of
  // it (and fails), telemetry was never offered.
  EXPECT_EQ(json::dump(none["security"]["via"]), R"("cli")");
  EXPECT_EQ(none["security"]["state"], "error");
  EXPECT_EQ(none["telemetry"]["state"], "unsupported");
  Json s = services();
  // With neither service nor tool to ask, the services view still answers, with capabilities false
  // and a null version.
  EXPECT_EQ(s["capabilities"], false);
  EXPECT_EQ(s["service"]["version"], nullptr);
}

}  // namespace
}  // namespace ondrel::hygiene
