// A session's recorded activity: the argument checks, the reading of the
// companion tool's answer, the service first and the command line after it
// here, and the folder check on a host.
#include "features/session_data/activity.hpp"

#include <gtest/gtest.h>

#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/companion_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::session_data {
namespace {

using testing::StandinWorld;

// The whole answer when a call fails before any host or filter matters; comparing against it also
// shows that no "code" or "session" member was added.
Json refused(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// The answers as they go to the page.
Json read_answer(bool succeeded, std::string_view out, std::string_view err) {
  // Goes through write_record so that the tests compare the JSON members the page sees, defaults
  // and nulls included.
  return write_record(read_activity_answer(succeeded, out, err));
}
Json read_session(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                  const std::string& id, const std::optional<std::string>& since,
                  const std::vector<std::string>& kinds) {
  // No host means this machine. The call covers the argument checks, the service or the command
  // line, and the reading of the answer.
  return write_record(read_session_activity(host_files, host, cwd, id, since, kinds));
}

// An id must not start with a dash, hold a blank, be empty or reach 129 characters. A time needs
// the "T" and a closing "Z", so an offset such as "+02:00" is refused, and a kind must match a
// known one exactly.
TEST(SessionActivity, ArgumentChecks) {
  HostFileService host_files;
  const std::string bad_id = "This session has no id Ondrel knows.", bad_arg = "Not a time or kind Ondrel takes.";
  struct Case {
    std::string id;
    std::optional<std::string> since;
    std::vector<std::string> kinds;
    std::optional<std::string> error;  // none: the checks pass
  } cases[] = {
      {"-abc", {}, {}, bad_id},
      {std::string(129, 'a'), {}, {}, bad_id},
      {"a b", {}, {}, bad_id},
      {"", {}, {}, bad_id},
      {"a.b:c_d-1", {}, {}, {}},
      {"s1", "2025-06-01T12:00:00.000Z", {"tool_call"}, {}},
      {"s1", "2025-06-01T12:00:00", {}, bad_arg},
      {"s1", "2025-06-01T12:00:00+02:00", {}, bad_arg},
      {"s1", "2025-06-01 12:00:00.000Z", {}, bad_arg},
      {"s1", {}, {"Tool_call"}, bad_arg},
      {"s1", {}, {"tool"}, bad_arg},
  };
  for (const auto& c : cases) {
    // The three checks are joined the way a caller needs them: a missing time passes, and so does
    // an empty list of kinds.
    EXPECT_EQ(activity_session_id_ok(c.id) && (!c.since || activity_since_ok(*c.since)) &&
                  std::all_of(c.kinds.begin(), c.kinds.end(), [](auto& k) { return activity_kind_ok(k); }),
              !c.error)
        << c.id;
    // Only refused arguments go through the full call, because the good ones would go on to a
    // service or start a program.
    if (c.error) {
      EXPECT_EQ(read_session(host_files, std::nullopt, "/", c.id, c.since, c.kinds), refused(*c.error));
    }
  }
  EXPECT_EQ(activity_cli_args("s1", 1000),
            (std::vector<std::string>{"activity", "list", "--json", "--session", "s1", "--limit", "1000"}));
}

// The exit status, the output and the error text are weighed together. A document in the output
// counts most, then the error text, then a fixed sentence.
TEST(SessionActivity, ReadingTheToolsAnswer) {
  // Members of the wrong kind do not fail the answer: a total of -1 becomes null, "yes" becomes
  // false and missing events become an empty list.
  EXPECT_EQ(read_answer(true, R"({"kind":"activity.list","total":-1,"truncated":"yes"})", ""),
            Json::parse(R"({"ok":true,"events":[],"total":null,"truncated":false})"));
  // Words printed before the document are skipped.
  EXPECT_EQ(read_answer(true, R"(x {"kind":"activity.list","events":[{"seq":1}],"total":7,"truncated":true})", ""),
            Json::parse(R"({"ok":true,"events":[{"seq":1}],"total":7,"truncated":true})"));
  EXPECT_EQ(read_answer(false, "", ""), refused("Ondrel could not list this session's activity."));
  EXPECT_EQ(read_answer(true, "plain words", ""), refused("Ondrel gave no activity document."));
  // Only the first line that is not blank is used, trimmed and cut: 300 characters come in and 240
  // go out.
  EXPECT_EQ(read_answer(false, "", "\n  \n  " + std::string(300, 'e') + "  \nnext"), refused(std::string(240, 'e')));
  EXPECT_EQ(read_answer(true, R"({"kind":"gain.daily"})", ""), refused("Ondrel answered with another document."));
  // The tool failed, but its own error document says more than the exit status, so its message and
  // code are kept.
  EXPECT_EQ(read_answer(false, R"({"ok":false,"error":{"code":"not_found","message":"No such session."}})", ""),
            Json::parse(R"({"ok":false,"error":"No such session.","code":"not_found"})"));
  // An error document without an "error" member still is one, with the defaults.
  EXPECT_EQ(read_answer(true, R"({"kind":"error"})", ""),
            Json::parse(R"({"ok":false,"error":"Ondrel could not answer.","code":"internal"})"));
}

// The three reads share one world. The first two find no route and run the program; the third
// finds one and must not.
TEST(SessionActivity, ServiceFirstThenTheCommandLine) {
  HostFileService host_files;
  StandinWorld w;
  // No route for the activity: the command line, with the filters, in the
  // home folder when the project folder is gone.
  w.scenario({{"routes", Json::array()}, {"activity_events", Json::array({{{"seq", 1}, {"kind", "shell"}}})}});
  auto a = read_session(host_files, std::nullopt, (w.root / "gone").string(), "sess-1", "2025-06-01T12:00:00.000Z",
                        {"shell", "error"});
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"events":[{"seq":1,"kind":"shell"}],"total":1,"truncated":false,
                               "filtered":true,"session":"sess-1"})"));
  auto runs = w.runs({"activity", "list"});
  // A single run shows that the tool was not started once for the missing folder and again for the
  // home folder.
  ASSERT_EQ(runs.size(), 1u);
  // Each kind gets a "--kind" of its own, and the time and kinds follow the fixed arguments.
  EXPECT_EQ(runs[0]["argv"], Json::parse(R"(["activity","list","--json","--session","sess-1","--limit","1000",
      "--since","2025-06-01T12:00:00.000Z","--kind","shell","--kind","error"])"));
  EXPECT_EQ(runs[0]["cwd"], w.home.string());

  // The tool prints nothing and exits with 3, which leaves only the fixed sentence to report.
  w.scenario({{"routes", Json::array()}, {"activity_silent", true}, {"activity_exit", 3}});
  EXPECT_EQ(read_session(host_files, std::nullopt, w.root.string(), "s", {}, {})["error"],
            "Ondrel could not list this session's activity.");

  // The service's route answers, with every filter in its query.
  w.scenario(Json::parse(R"({"routes":[{"kind":"activity.list","method":"GET","path":"/v1/local/activity",
      "params":["session","limit","since","kind"]}],
      "answers":{"activity.list":{"events":[{"seq":4}],"total":9,"truncated":true}}})"));
  // The reads above met an empty list of routes; what the process remembers of that must go before
  // the new route can be found.
  reset_service_state_for_tests();
  auto s = read_session(host_files, std::nullopt, w.root.string(), "sess-2", {}, {"turn_end", "error"});
  EXPECT_EQ(s, Json::parse(R"({"ok":true,"events":[{"seq":4}],"total":9,"truncated":true,"filtered":true,
                               "session":"sess-2"})"));
  // The kinds repeat as separate parameters, and with no time given there is no "since" at all.
  EXPECT_EQ(w.requests("GET", "/v1/local/activity?session=sess-2&limit=1000&kind=turn_end&kind=error"), 1u);
  // Still the two runs of the earlier reads, so the service's answer started no program.
  EXPECT_EQ(w.runs({"activity", "list"}).size(), 2u);
}

// On a host a missing folder ends the read with its own error instead of falling back to the home
// folder as it does here.
TEST(SessionActivity, OnAHostTheFolderIsCheckedFirst) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  const std::string host = testing::SshRig::kAlias;
  // A time was asked for but nothing was filtered, so "filtered" comes back false along with the
  // error.
  auto gone = read_session(host_files, host, rig->home() + "/no-such-folder", "s1", "2025-06-01T12:00:00.000Z", {});
  EXPECT_EQ(gone, Json::parse(R"({"ok":false,"error":"folder not found on the host","host":"rig","filtered":false,
                                  "session":"s1"})"));
  // The folder is there; the host has no companion tool, which its answer says.
  const std::string folder = rig->home() + "/" + rig->scratch();
  auto none = read_session(host_files, host, folder, "s1", {}, {});
  EXPECT_EQ(none["ok"], false);
  EXPECT_NE(none["error"], "folder not found on the host");
  // True although the read failed, because no filter was asked for and so none was left out.
  EXPECT_EQ(none["filtered"], true);
  EXPECT_EQ(none["host"], "rig") << none;
  auto off = read_session(host_files, std::string(testing::SshRig::kRefused), "/", "s1", {}, {});
  // Only the start is compared, since the reason in the brackets comes from the failed connection.
  EXPECT_TRUE(off["error"].get<std::string>().starts_with("host unreachable: rig-refused (offline: ")) << off;
  // A record holding a byte that is not UTF-8 is still read, the byte replaced.
  rig->host_bash(
      "mkdir -p ~/.local/bin && cat > ~/.local/bin/ondrel <<'EOF_S'\n#!/bin/sh\n"
      "printf '{\"kind\":\"activity.list\",\"events\":[{\"seq\":1,\"text\":\"caf\\351\"}]}'\nEOF_S\n"
      "chmod +x ~/.local/bin/ondrel");
  // The script just installed prints the octal byte 351, which is 0xE9 and no valid UTF-8 on its
  // own before a quote. It must not cost the whole record.
  auto odd = read_session(host_files, host, folder, "s2", {}, {});
  // Taken away again before the check, so the host is left without the tool as the test found it.
  rig->host_bash("rm -f ~/.local/bin/ondrel");
  EXPECT_EQ(odd["events"], Json::parse(R"([{"seq":1,"text":"caf\ufffd"}])")) << odd;
}

}  // namespace
}  // namespace ondrel::session_data
