// The stop commands end to end: this computer's freeze.json first, then the
// hosts one after another through their file service (a real ssh server),
// and the cloud's stop through the stand-in companion tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/hostfs/service.hpp"
#include "features/team_stop/cloud_stop.hpp"
#include "features/team_stop/freeze.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::call_command;

TEST(TeamStopCommands, FreezeAndThawHereAndOnHosts) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", (box.root / "xdg").string());
  // Declared before the dispatcher, the file service is destroyed after it and so outlives the
  // commands it is handed to.
  HostFileService files;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "team_stop"));
  testing::hand_host_files(d, files, box.root);
  fs::path local = box.root / "xdg/com.ondrel.workspace/freeze.json";
  EXPECT_EQ(call_command(d, "team_stop_local", Json::object()).value(), Json({{"frozen", nullptr}}));

  // An empty reason writes nothing and contacts nobody.
  auto refused = call_command(d, "team_stop_freeze", {{"reason", "  "}, {"hosts", {"rig"}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Say why you stop everything.");
  // The reason is checked before anything is written, so a refused stop leaves no file behind.
  EXPECT_FALSE(fs::exists(local));

  // Without the Landing state folder the host keeps nothing.
  std::vector<std::string> hosts{"rig", " rig ", "rig", "local", "", "  ", "-bad", "rig-refused"};
  // Eight entries become four keys. The second "rig" adds nothing, "local" and the two blanks are
  // skipped, and " rig " keeps its own key with the spaces although it reaches the same host.
  auto none = call_command(d, "team_stop_freeze", {{"reason", "release train"}, {"hosts", hosts}});
  ASSERT_TRUE(none.ok) << none.text;
  Json answer = none.value();
  EXPECT_EQ(answer["frozen"]["reason"], "release train");
  EXPECT_EQ(answer["hosts"]["rig"], "none");
  EXPECT_EQ(answer["hosts"][" rig "], "none");
  // ssh would take a name with a leading dash as an option, so it is turned down as a host name.
  EXPECT_EQ(answer["hosts"]["-bad"], "invalid host");
  // The text of a failed connection is not fixed, so only its form is checked: a string other than
  // "none", and at most 200 characters, which in UTF-8 is at most 800 bytes.
  ASSERT_TRUE(answer["hosts"]["rig-refused"].is_string());
  EXPECT_NE(answer["hosts"]["rig-refused"], "none");
  EXPECT_LE(answer["hosts"]["rig-refused"].get<std::string>().size(), 200u * 4);
  EXPECT_EQ(answer["hosts"].size(), 4u) << answer.dump();  // "local" and blanks are this computer
  // The keys come back in the order given, with a repeated host at its first place, not sorted by
  // name.
  std::vector<std::string> order;
  for (const auto& [key, value] : answer["hosts"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"rig", " rig ", "-bad", "rig-refused"}));
  // A host without the state folder is left as it was: the attempt does not create the folder.
  EXPECT_EQ(rig->host_bash("test -e ~/.local/state/ondrel-host && echo yes || echo no"), "no\n");

  // With it, the host gets this computer's first record, byte for byte.
  rig->host_bash("mkdir -p ~/.local/state/ondrel-host");
  // The first call stopped this computer although no host kept the record. That stop is still in
  // force, so the later reason is dropped and the host receives the older record.
  auto frozen = call_command(d, "team_stop_freeze", {{"reason", "a later reason"}, {"hosts", {"rig"}}});
  ASSERT_TRUE(frozen.ok) << frozen.text;
  EXPECT_EQ(frozen.value()["hosts"]["rig"], "frozen");
  EXPECT_EQ(frozen.value()["frozen"]["reason"], "release train");
  const std::string host_record = rig->host_bash("cat ~/.local/state/ondrel-host/freeze.json");
  EXPECT_EQ(host_record, testing::read_text(local));
  EXPECT_EQ(call_command(d, "team_stop_local", Json::object()).value()["frozen"], frozen.value()["frozen"]);

  // 33 entries: the 33rd is neither a key nor contacted.
  std::vector<std::string> many;
  // These names contain spaces and are no valid hosts, yet each one uses up a place in the limit
  // of 32, which pushes "rig" out.
  for (int i = 0; i < 32; ++i) many.push_back("bad host " + std::to_string(i));
  many.push_back("rig");
  auto thawed = call_command(d, "team_stop_thaw", {{"hosts", many}});
  ASSERT_TRUE(thawed.ok) << thawed.text;
  EXPECT_EQ(thawed.value()["frozen"], nullptr);
  EXPECT_EQ(thawed.value()["hosts"].size(), 32u);
  EXPECT_FALSE(thawed.value()["hosts"].contains("rig"));
  // The local stop is lifted whatever becomes of the hosts, while the record on the rig stays
  // until a call that really reaches it.
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(rig->host_bash("cat ~/.local/state/ondrel-host/freeze.json"), host_record);
  // Hosts can be thawed after the local file is gone, so a thaw that missed one can be repeated.
  auto thaw_rig = call_command(d, "team_stop_thaw", {{"hosts", {"rig"}}});
  EXPECT_EQ(thaw_rig.value()["hosts"]["rig"], "thawed");
  EXPECT_EQ(rig->host_bash("test -e ~/.local/state/ondrel-host/freeze.json && echo yes || echo no"), "no\n");

  // A stop here that the hosts refuse (not set by this computer).
  testing::write_text(local, R"({"v":1,"since":"T","source":"cloud","reason":"r","by":"b"})");
  // The record on disk has a time and therefore counts as a stop in force, so it is kept and sent
  // in place of the reason "x". Its source is "cloud" rather than "local", and the answer for the
  // host is "not a freeze".
  auto not_ours = call_command(d, "team_stop_freeze", {{"reason", "x"}, {"hosts", {"rig"}}});
  EXPECT_EQ(not_ours.value()["hosts"]["rig"], "not a freeze");
  // Without a hosts argument only this computer is thawed. The local file goes even though its
  // source was the cloud.
  EXPECT_EQ(call_command(d, "team_stop_thaw", Json::object()).value(),
            Json({{"frozen", nullptr}, {"hosts", Json::object()}}));
}

// One run of the tool and the answer it must be read as. Besides the two forms noted at run, the
// loop below also takes {"failure": text} for a run that did not come off. web is the cloud's own
// address, against which a confirmation page is compared.
struct CloudCase {
  const char* name;
  Json run;  // {out, err, exit}, or {"missing": true}
  std::optional<std::string> web;
  Json expected;
};

// A confirmation page is weighed before ok: with ok true, a step_up_url of null already ends in
// refused. After that a failing exit outweighs ok true, so the same document is confirmed with
// exit 0 and refused with exit 1. The reason is then the first line of err that is not blank,
// trimmed: "\n  \n  no way \r\nlater\n" gives "no way". With an empty err a fixed sentence stands
// in.
TEST(TeamStopCloud, ReadsTheToolsAnswer) {
  const std::string web = "https://cloud.example:8443";
  // The time carries white space on both sides, so the confirmed case also shows that since is
  // trimmed. Members passed in extra replace the defaults.
  auto ok_obj = [](Json extra) {
    Json j{{"ok", true}, {"since", " 2026-01-01T00:00:00Z\n"}, {"generation", 7}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j.dump();
  };
  // Refused and unreachable are kept apart, since only the first is an answer from the cloud or a
  // fact about this computer. A timeout code, a 503 status or output without an object is
  // unreachable. The code unavailable is too, unless the text says in any capitals that this cloud
  // lacks the command; that is refused, with browser set to point to the cloud's page. A
  // generation that is not a whole number, such as 7.5, becomes null without undoing the
  // confirmation.
  const std::vector<CloudCase> cases = {
      {"confirmed",
       {{"out", ok_obj({})}},
       web,
       {{"cloud", "confirmed"}, {"since", "2026-01-01T00:00:00Z"}, {"generation", 7}}},
      {"fraction generation",
       {{"out", R"({"ok":true,"generation":7.5})"}},
       web,
       {{"cloud", "confirmed"}, {"since", nullptr}, {"generation", nullptr}}},
      {"failing exit",
       {{"out", ok_obj({})}, {"err", "\n  \n  no way \r\nlater\n"}, {"exit", 1}},
       web,
       {{"cloud", "refused"}, {"why", "no way"}}},
      {"failing exit, quiet",
       {{"out", ok_obj({})}, {"exit", 1}},
       web,
       {{"cloud", "refused"}, {"why", "The cloud did not take the stop."}}},
      {"error object",
       {{"out", R"({"ok":false,"error":{"code":"nope","message":"Not allowed."}})"}, {"exit", 1}},
       web,
       {{"cloud", "refused"}, {"why", "Not allowed."}}},
      {"error text, timeout",
       {{"out", R"({"error":"took too long","code":"timeout"})"}, {"exit", 1}},
       web,
       {{"cloud", "unreachable"}, {"why", "took too long"}}},
      {"error text with a good exit is confirmed",
       {{"out", R"({"error":"took too long","code":"timeout"})"}},
       web,
       {{"cloud", "confirmed"}, {"since", nullptr}, {"generation", nullptr}}},
      {"status 503",
       {{"out", R"({"ok":false,"status":503})"}, {"exit", 1}},
       web,
       {{"cloud", "unreachable"}, {"why", "The cloud did not answer."}}},
      {"not available here",
       {{"out", R"({"ok":false,"code":"unavailable","error":"NOT AVAILABLE ON THIS CLOUD"})"}},
       web,
       {{"cloud", "refused"},
        {"why", "This cloud does not offer the team stop here: use its page."},
        {"browser", true}}},
      {"unavailable otherwise",
       {{"out", R"({"ok":false,"code":"unavailable","error":"down"})"}},
       web,
       {{"cloud", "unreachable"}, {"why", "down"}}},
      {"step-up in url, other capitals",
       {{"out", R"({"code":"step_up_required","url":"https://CLOUD.example:8443/c?x=1"})"}},
       web,
       {{"cloud", "step-up"}, {"url", "https://CLOUD.example:8443/c?x=1"}}},
      {"step-up on another port",
       {{"out", R"({"step_up_url":"https://cloud.example/c"})"}},
       web,
       {{"cloud", "refused"}, {"why", "The cloud asked to confirm on a page outside its own address: not opened."}}},
      {"step-up with a user part",
       {{"out", R"({"step_up_url":"https://me@cloud.example:8443/c"})"}},
       web,
       {{"cloud", "refused"}, {"why", "The cloud asked to confirm on a page outside its own address: not opened."}}},
      {"step-up without web",
       {{"out", R"({"ok":true,"step_up_url":"https://cloud.example:8443/c"})"}},
       std::nullopt,
       {{"cloud", "refused"}, {"why", "The cloud asked to confirm on a page outside its own address: not opened."}}},
      {"step-up null decides",
       {{"out", R"({"ok":true,"step_up_url":null})"}},
       web,
       {{"cloud", "refused"}, {"why", "The cloud asked to confirm on a page outside its own address: not opened."}}},
      {"step-up too long",
       {{"out", Json{{"step_up_url", web + "/" + std::string(2049 - web.size() - 1, 'a')}}.dump()}},
       web,
       {{"cloud", "refused"}, {"why", "The cloud asked to confirm on a page outside its own address: not opened."}}},
      {"old tool",
       {{"err", "error: UNRECOGNIZED SUBCOMMAND 'stop'\n"}, {"exit", 2}},
       web,
       {{"cloud", "refused"}, {"why", "This Ondrel cannot stop the team yet: update it."}, {"browser", true}}},
      {"no object", {{"err", "boom\n"}, {"exit", 1}}, web, {{"cloud", "unreachable"}, {"why", "boom"}}},
      {"missing tool",
       {{"missing", true}},
       web,
       {{"cloud", "refused"}, {"why", "Ondrel is not installed on this computer."}, {"browser", true}}},
      {"other run failure",
       {{"failure", "permission denied"}},
       web,
       {{"cloud", "unreachable"}, {"why", "Ondrel did not answer."}}},
      // The runner's words decide, whatever the failure's code.
      {"start failed, no such file",
       {{"failure", "No such file or directory"}},
       web,
       {{"cloud", "refused"}, {"why", "Ondrel is not installed on this computer."}, {"browser", true}}},
      {"run failure, os error 2",
       {{"failure", "COULD NOT START (os error 2)"}},
       web,
       {{"cloud", "refused"}, {"why", "Ondrel is not installed on this computer."}, {"browser", true}}},
      {"time limit",
       {{"failure", "ondrel did not answer in time"}},
       web,
       {{"cloud", "unreachable"}, {"why", "Ondrel did not answer."}}},
  };
  for (const auto& c : cases) {
    CloudStopResult run;
    if (c.run.contains("missing")) {
      // This failure has a code of its own, whereas the rows with "failure" carry only text. Both
      // kinds can end as "not installed".
      run = std::unexpected(Failure(ErrorCode::not_installed, "ondrel was not found on this computer"));
    } else if (c.run.contains("failure")) {
      // The words are compared without regard to capitals: "No such file or directory" and "(os
      // error 2)" mean a missing tool, while "permission denied" and a time limit only mean that
      // no answer came.
      run = std::unexpected(Failure(c.run["failure"].get<std::string>()));
    } else {
      // Keys left out stand for a quiet run with exit 0, so a row that gives only out is a
      // successful run. Only zero or not zero is passed on, never the exit number itself.
      run = CloudStopRun{c.run.value("out", ""), c.run.value("err", ""), c.run.value("exit", 0) == 0};
    }
    EXPECT_EQ(read_cloud_stop_answer(run, c.web), c.expected) << c.name;
  }
}

TEST(TeamStopCloud, StatusAndArguments) {
  // A run succeeds here unless ok is given as false, and its err is always empty.
  auto status = [](const std::string& out, bool ok = true) {
    return read_cloud_stop_status(CloudStopRun{out, "", ok});
  };
  // Null means not known and must not be mistaken for false, which says that the team is running.
  // Both a value that is not a boolean and a failed run give null, even if the failed run printed
  // true.
  EXPECT_EQ(status(R"({"stopped":"yes"})"), Json({{"stopped", nullptr}}));
  EXPECT_EQ(status(R"({"stopped":true})", false), Json({{"stopped", nullptr}}));
  // A known state lists every detail, with null for each one the tool left out. The unknown state
  // above has stopped alone.
  EXPECT_EQ(
      status(R"({"stopped":false})"),
      Json({{"stopped", false}, {"since", nullptr}, {"by", nullptr}, {"reason", nullptr}, {"generation", nullptr}}));
  // The by member is present but holds only a control character, so it is cleaned to an empty text
  // and does not become null.
  EXPECT_EQ(status(R"({"stopped":true,"by":"\u0001","reason":"r","generation":3})")["by"], "");
  // A note that is blank after trimming leaves the option out altogether instead of sending an
  // empty --note=.
  EXPECT_EQ(cloud_release_args("team", clip_release_note("   ")),
            (std::vector<std::string>{"cloud", "stop", "--release", "--confirm=team", "--json"}));
  EXPECT_EQ(cloud_release_args("team", clip_release_note(" a\nb ")),
            (std::vector<std::string>{"cloud", "stop", "--release", "--confirm=team", "--note=ab", "--json"}));
  // The reason is joined to its option with an equals sign and stays one argument, so the "--json"
  // inside it is text and not a second flag.
  EXPECT_EQ(cloud_stop_args("a b --json"),
            (std::vector<std::string>{"cloud", "stop", "--reason=a b --json", "--json"}));
}

TEST(TeamStopCloud, CommandsThroughTheCompanionTool) {
  testing::StandinWorld w;
  // The slug is the name that a release has to repeat: further down "other" is turned down and
  // "acme" is taken.
  w.scenario({{"team_slug", "acme"}});
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "team_stop"));
  EXPECT_EQ(call_command(d, "team_stop_live", Json::object()).value()["stopped"], false);
  // The reason is trimmed but otherwise passed as typed. The argument list checked below still
  // holds $(touch x) literally, so no shell has expanded it.
  auto stop = call_command(d, "team_stop_cloud", {{"reason", " halt $(touch x) "}, {"web", nullptr}});
  ASSERT_TRUE(stop.ok) << stop.text;
  EXPECT_EQ(stop.value()["cloud"], "confirmed");
  EXPECT_EQ(stop.value()["generation"], 1);
  // The log of runs grows with each call, so back() picks the latest one that matches.
  EXPECT_EQ(w.runs({"cloud", "stop"}).back()["argv"], Json({"cloud", "stop", "--reason=halt $(touch x)", "--json"}));
  // The tool runs in the home folder, not in the folder the test was started from.
  EXPECT_EQ(w.runs({"cloud", "stop"}).back()["cwd"], w.home.string());
  Json live = call_command(d, "team_stop_live", Json::object()).value();
  EXPECT_EQ(live["stopped"], true);
  EXPECT_EQ(live["reason"], "halt $(touch x)");

  // web may be left out as well as null. An empty reason fails the command, so the message is in
  // text and there is no document to read.
  EXPECT_EQ(call_command(d, "team_stop_cloud", {{"reason", "\n"}}).text, "Say why you stop everything.");
  // The slug is cleaned before it is checked: a control character between spaces leaves nothing,
  // and the command fails as it would for an empty name.
  EXPECT_EQ(call_command(d, "team_stop_cloud_release", {{"slug", " \x01 "}}).text,
            "Type the team's name to release the stop.");
  // A name that is merely wrong goes to the tool, whose refusal comes back as a document. The
  // command itself succeeds, unlike with the empty name above.
  Json wrong = call_command(d, "team_stop_cloud_release", {{"slug", "other"}, {"note", "  "}}).value();
  EXPECT_EQ(wrong, Json({{"cloud", "refused"}, {"why", "That is not the team's name."}}));
  Json released = call_command(d, "team_stop_cloud_release", {{"slug", "acme"}, {"note", "all clear"}}).value();
  EXPECT_EQ(released["cloud"], "confirmed");
  EXPECT_EQ(w.runs({"cloud", "stop"}).back()["argv"],
            Json({"cloud", "stop", "--release", "--confirm=acme", "--note=all clear", "--json"}));
  EXPECT_EQ(call_command(d, "team_stop_live", Json::object()).value()["stopped"], false);

  // With the tool gone, the stop names the cause and points to the browser, while the live state
  // becomes null. It does not fall back to the false that was read just before.
  w.uninstall();
  EXPECT_EQ(call_command(d, "team_stop_cloud", {{"reason", "x"}}).value(),
            Json({{"cloud", "refused"}, {"why", "Ondrel is not installed on this computer."}, {"browser", true}}));
  EXPECT_EQ(call_command(d, "team_stop_live", Json::object()).value(), Json({{"stopped", nullptr}}));
}

}  // namespace
}  // namespace ondrel
