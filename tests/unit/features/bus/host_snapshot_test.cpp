/*
 * Checks the snapshot of agents and messages read from another host by running its ondrel tool. A
 * snapshot reads presence, then asks for all projects at once, and falls back to one read per
 * project folder when that is refused. The refusal is remembered for a while across calls, so
 * tests clear it and drive the clock by hand. The first two tests run locally; the last needs the
 * SSH rig, where a scripted tool replays a JSON scenario and logs its calls, and its steps build
 * on each other's clock and log.
 */
#include "features/bus/host_snapshot.hpp"

#include <gtest/gtest.h>

#include "features/bus/posts.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::bus {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

TEST(BusHostRoots, Cleaning) {
  // Trimming and dropping end slashes turns the first entry into /a, which makes the second a
  // duplicate. Relative paths, ~x, empty text and a path holding a NUL are dropped; the explicit
  // length 5 keeps the text after the NUL in the string.
  std::vector<std::string> raw = {" /a/ ", "/a", "rel", "~/b//", "~x", "", std::string("/n\0ul", 5)};
  for (int i = 0; i < 20; ++i) raw.push_back("/r" + std::to_string(i));
  auto roots = clean_host_roots(raw);
  // Twenty-two roots are usable, but the list is capped at 16: /a, ~/b and /r0 to /r13.
  ASSERT_EQ(roots.size(), 16u);
  EXPECT_EQ(roots[0], "/a");
  EXPECT_EQ(roots[1], "~/b");
  EXPECT_EQ(roots[2], "/r0");
  EXPECT_EQ(check_host_bus_answer("h", Json{{"kind", "bus.lists"}}, "bus.list").error(),
            "Ondrel on h has no bus.list (needs agent-bus/1).");
}

// A project's tool that prints no answer: its error is the first line that
// is not blank, standard error first, one clean line of at most 240
// characters.
TEST(BusHostSnapshot, ErrorLineOfAProjectBuiltFromTheOutput) {
  testing::TempHome h;
  // The write creates the project folder that the snapshot is pointed at.
  h.write("src/a/.keep", "");
  // Presence succeeds with no agents, so the snapshot goes on to the messages; any other command
  // prints the two prepared files and exits 1, which fails both the read of all projects and the
  // read of the folder.
  h.write(".local/bin/ondrel",
          "#!/bin/sh\n"
          "if [ \"$1\" = presence ]; then echo '{\"kind\":\"presence.list\",\"agents\":[]}'; exit 0; fi\n"
          "cat ~/err.txt >&2\ncat ~/out.txt\nexit 1\n");
  fs::permissions(h.path(".local/bin/ondrel"), fs::perms::owner_all);
  testing::LocalTransport t(h.home());
  struct Case {
    std::string err, out, want;
  };
  // Control characters are removed without a space in their place: the escape byte goes but its
  // printable [31m stays, and the tab vanishes between "error:" and "not". When standard error
  // holds only blank lines, standard output is used, and with nothing in either a fixed sentence
  // appears.
  const std::vector<Case> cases = {
      {"\x1b[31merror:\tnot linked\x1b[0m\n", "", "[31merror:not linked[0m"},
      {"\n  \n", "  late line  \nmore\n", "late line"},
      {"first\r\nsecond\n", "", "first"},
      {" \x01\x02 x\x7f \n", "", "x"},
      {std::string(300, 'e') + "\n", "", std::string(240, 'e')},
      {"", "", "Ondrel on the host gave no answer."},
  };
  for (const Case& c : cases) {
    // Refusals outlive a single call, so each case has to start with none remembered.
    forget_host_bus_refusals();
    h.write("err.txt", c.err);
    h.write("out.txt", c.out);
    Json snap = host_bus_snapshot(t.files(), testing::kHost, {h.path("src/a")});
    EXPECT_EQ(snap["ok"], false) << c.err;
    const std::string error = snap.value("error", std::string());
    // The text before this mark comes from the refused read of all projects; what follows it is
    // the folder's own error line, the part under test.
    const std::string mark = "Reading each of 1 project(s) failed too: ";
    ASSERT_NE(error.find(mark), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.find(mark) + mark.size()), c.want) << c.err;
  }
  forget_host_bus_refusals();
}

// Sets up the rig host for one test and undoes it on destruction. It borrows the rig and must
// outlive every use of the bus clock, which reads this object's now.
struct RigBus {
  ondrel::HostFileService host_files;
  explicit RigBus(SshRig* rig) : rig(rig) {
    forget_host_bus_refusals();
    dir = rig->home() + "/" + rig->scratch() + "/bus";
    std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
    // Starting from an empty ~/.ondrel matters because the tool's log is counted later; entries
    // from an earlier run would upset the counts.
    rig->host_bash("mkdir -p ~/.local/bin " + dir + "/one " + dir + "/two " + dir + "/three && cp '" + standin +
                   "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
    // The clock callback holds this object's address, so the destructor has to unset it, and the
    // object must not be moved or copied meanwhile.
    set_host_bus_clock([this] { return now; });
  }
  ~RigBus() {
    set_host_bus_clock({});
    forget_host_bus_refusals();
    rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
  }
  // The quoted heredoc marker stops the shell from expanding dollar signs or backquotes in the
  // JSON. The dump is a single line, so the marker cannot be met early.
  void scenario(const Json& s) {
    rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + s.dump() + "\nEOF_S");
  }
  // grep -c prints 0 but exits 1 when nothing matches, hence the "|| true". The log must already
  // exist: without it no count is printed and stoul throws.
  size_t every_project_reads() {
    std::string log = rig->host_bash("grep -c '\"all\":true' ~/.ondrel/standin.log || true");
    return static_cast<size_t>(std::stoul(log));
  }
  SshRig* rig;
  std::string dir;
  // Tests advance this by hand, so a minute passes without waiting.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

Json msg(const std::string& id, const std::string& ts) { return Json{{"id", id}, {"from", "a1"}, {"timestamp", ts}}; }

TEST(BusHostSnapshot, OnTheRigHost) {
  HostFileService host_files;
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigBus h(rig);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "bus"));
  testing::hand_host_files(d, host_files);
  auto snap = [&](Json roots) {
    return testing::call_command(d, "bus_host_snapshot", {{"host", SshRig::kAlias}, {"roots", roots}}).value();
  };
  Json presence = {{"agent_id", "a1"}, {"app_session_id", "sess-9"}, {"alive", true}};
  // A session id with a slash is not accepted, so agent a2 must be listed with a null session.
  Json bad_presence = {{"agent_id", "a2"}, {"app_session_id", "x/y"}};

  // The every-project read answers: newest first, each record on the host.
  h.scenario(
      {{"presence_agents", {presence, bad_presence}},
       {"bus_all",
        {{"kind", "bus.list"},
         {"messages",
          {msg("a", "2024-01-01T00:00:01Z"), msg("b", "2024-01-01T00:00:02Z"), msg("c", "2024-01-01T00:00:03Z")}}}}});
  Json ok = snap(Json::array());
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["host"], "rig");
  EXPECT_FALSE(ok.contains("degraded"));
  EXPECT_EQ(ok["messages"][0]["id"], "c");
  EXPECT_EQ(ok["messages"][2]["id"], "a");
  EXPECT_EQ(ok["messages"][0]["machine"], "rig");
  // The message names only its sender a1; the session comes from that agent's presence record.
  EXPECT_EQ(ok["messages"][0]["from_session"], "sess-9");
  EXPECT_EQ(ok["agents"][0]["session"], "sess-9");
  EXPECT_EQ(ok["agents"][1]["session"], nullptr);
  EXPECT_EQ(ok["agents"][1]["machine"], "rig");

  // The every-project read refused: folder by folder, said as degraded.
  Json one_msgs = Json::array(), two_msgs = Json::array();
  // Both folders get 200 messages on the same seconds, from 00:00:00 to 00:03:19. The x appended
  // to the second folder's times makes them sort as text just after the plain ones, so t199 comes
  // ahead of o199.
  for (int i = 0; i < 200; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-02-01T00:%02d:%02dZ", i / 60, i % 60);
    one_msgs.push_back(msg("o" + std::to_string(i), ts));
    two_msgs.push_back(msg("t" + std::to_string(i), std::string(ts) + "x"));
  }
  // This repeats an id from the first folder with a time that sorts after all the others as text,
  // so it would come first if the duplicate were kept.
  two_msgs.push_back(msg("o199", "2099"));
  h.scenario({{"presence_agents", {presence}},
              {"bus_all", "refuse"},
              {"bus_roots",
               {{h.dir + "/one", {{"kind", "bus.list"}, {"messages", one_msgs}}},
                {h.dir + "/two", {{"kind", "bus.list"}, {"messages", two_msgs}}},
                {h.dir + "/three", {{"err", "error: that project is locked"}, {"exit", 1}}}}}});
  // The first root has an end slash and must still find its scenario entry, which is keyed without
  // one.
  Json roots = {h.dir + "/one/", h.dir + "/two", h.dir + "/three", h.dir + "/missing"};
  Json degraded = snap(roots);
  ASSERT_EQ(degraded["ok"], true) << degraded.dump();
  // The folders hold 400 distinct messages between them, and the list is cut to the newest 300.
  ASSERT_EQ(degraded["messages"].size(), 300u);
  EXPECT_EQ(degraded["messages"][0]["id"], "t199");  // the repeated id from the second folder is dropped
  EXPECT_EQ(degraded["degraded"]["reason"], "error: unexpected argument '--all' found");
  EXPECT_EQ(degraded["degraded"]["roots"], 4);
  // Two failed folders do not fail the snapshot as long as others answer; the failures are listed
  // in the order of the roots.
  ASSERT_EQ(degraded["degraded"]["failed"].size(), 2u);
  EXPECT_EQ(degraded["degraded"]["failed"][0]["root"], h.dir + "/three");
  EXPECT_EQ(degraded["degraded"]["failed"][1]["root"], h.dir + "/missing");
  // One read of all projects came from the first snapshot and one from this degraded one.
  EXPECT_EQ(h.every_project_reads(), 2u);

  // Within a minute the refusal is remembered; after it the read is tried again.
  h.now += std::chrono::seconds(59);
  EXPECT_EQ(snap(roots)["ok"], true);
  EXPECT_EQ(h.every_project_reads(), 2u);
  // The clock is now 121 seconds past the refusal, so the read is tried again, refused again, and
  // remembered from this moment.
  h.now += std::chrono::seconds(62);
  EXPECT_EQ(snap(roots)["ok"], true);
  EXPECT_EQ(h.every_project_reads(), 3u);

  // Every folder failing: one sentence from the refusal and the first failure.
  Json failing = snap(Json{h.dir + "/three", h.dir + "/nope"});
  EXPECT_EQ(failing["ok"], false);
  EXPECT_EQ(failing["host"], "rig");
  EXPECT_TRUE(failing["error"].get<std::string>().starts_with(
      "error: unexpected argument '--all' found Reading each of 2 project(s) failed too: "))
      << failing.dump();

  // Posts on the host: "~" is its home; a broadcast and a text with a leading dash.
  auto ids = bus_post_local(host_files, std::string(SshRig::kAlias), {}, "-n not an option",
                            "~/" + rig->scratch() + "/bus/one", "t");
  // The empty recipient list is what makes this post a broadcast.
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::string>{"msg-1"});
  // The whole grep output is parsed as one JSON value, so this works while exactly one post has
  // been logged on the host.
  std::string logged = rig->host_bash("grep bus_post ~/.ondrel/standin.log");
  Json entry = Json::parse(logged)["bus_post"];
  EXPECT_EQ(entry["project_root"], h.dir + "/one");
  EXPECT_EQ(entry["broadcast"], true);
  EXPECT_EQ(entry["message"], "-n not an option");
  EXPECT_EQ(entry["thread"], "t");
  EXPECT_EQ(
      bus_post_local(host_files, std::string(SshRig::kAlias), {"a"}, "m", std::nullopt, std::nullopt).error().sentence,
      "A message to a host's agents needs their project.");

  // A printed "offline:" is a lost link: no folder-by-folder read.
  h.now += std::chrono::seconds(61);
  // The 61 seconds added above outlast the last refusal; otherwise the read of all projects would
  // be skipped and this answer never seen.
  h.scenario({{"bus_all", {{"err", "offline: the tool lost its own link"}, {"exit", 1}}}});
  Json told_offline = snap(roots);
  EXPECT_EQ(told_offline["ok"], false) << told_offline.dump();
  // The tool's line is the whole error: although roots were given, no "Reading each of" part
  // follows it.
  EXPECT_EQ(told_offline["error"], "offline: the tool lost its own link");
  EXPECT_EQ(told_offline["host"], "rig");

  // A tool without presence (its line as printed, a tab kept); this
  // computer; a host that cannot be reached.
  h.scenario({{"presence_cli", {{"err", "error:\tunrecognized subcommand 'presence'"}, {"exit", 2}}}});
  EXPECT_EQ(snap(Json::array())["error"], "error:\tunrecognized subcommand 'presence'");
  EXPECT_EQ(testing::call_command(d, "bus_host_snapshot", {{"host", "local"}}).value(),
            Json::parse(R"({"ok":false,"error":"not a host"})"));
  EXPECT_EQ(testing::call_command(d, "bus_host_snapshot", {{"host", "-bad"}}).value()["error"], "invalid host");
  Json lost = testing::call_command(d, "bus_host_snapshot", {{"host", SshRig::kRefused}}).value();
  // An unreachable host is told by the "offline:" prefix of the error text, with no separate code
  // field.
  EXPECT_TRUE(lost["error"].get<std::string>().starts_with("offline:")) << lost.dump();
  EXPECT_FALSE(lost.contains("code")) << lost.dump();
  EXPECT_EQ(lost["host"], SshRig::kRefused) << lost.dump();
  auto unsent = bus_post_local(host_files, std::string(SshRig::kRefused), {"a"}, "m", "~/one", std::nullopt);
  ASSERT_FALSE(unsent);
  // A post to the same unreachable host reports the lost link as an error code, unlike the
  // snapshot, which puts it in the text.
  EXPECT_EQ(unsent.error().code, ErrorCode::not_connected) << unsent.error();
}

}  // namespace
}  // namespace ondrel::bus
