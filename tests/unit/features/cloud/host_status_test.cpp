/*
 * Drives cloud_status for a host other than this computer, both through the command dispatcher and
 * by calling cloud_status_body. A scripted tool reads a scenario file and logs its runs, so a test
 * sets the answer first, asks, and then counts log lines to tell a kept answer from a fresh one.
 * The account scope and the status cache are shared by the whole process, so the tests that read a
 * status reset both before they start.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/registration.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/host_files_state.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::SshRig;

// Puts the scripted tool on the rig host for one test and takes it away afterwards. The
// constructor also empties ~/.ondrel, so the run log starts at zero and the counts a test sees are
// its own.
struct RigCloud {
  ondrel::HostFileService host_files;
  explicit RigCloud(SshRig* rig) : rig(rig) {
    reset_account_scope_for_tests();
    drop_cloud_status_cache();
    dir = rig->home() + "/" + rig->scratch() + "/cloud/app";
    std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
    rig->host_bash("mkdir -p ~/.local/bin " + dir + " && cp '" + standin +
                   "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  }
  ~RigCloud() {
    rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
    drop_cloud_status_cache();
  }
  void scenario(const Json& s) {
    // The quoted EOF_S keeps the shell from expanding $ or backticks in the JSON. dump() gives a
    // single line, so the text cannot end the heredoc early.
    rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + s.dump() + "\nEOF_S");
  }
  size_t status_runs() {
    // With no match grep -c prints 0 but exits with 1, and a missing log reads as empty input. The
    // final true hides that exit code, and stoul still gets a number to parse.
    return std::stoul(rig->host_bash("cat ~/.ondrel/standin.log 2>/dev/null | grep -c '\"cloud\",\"status\"' || true"));
  }
  SshRig* rig;
  std::string dir;
};

const Json kAccount = Json::parse(R"({"available":true,"connected":true,"org":{"name":"Rockets","slug":"rockets"},
  "plan":"team","url":"https://cloud.example"})");

// No rig is needed, since each call is refused on its arguments. The folder text is built with an
// explicit length of 4, because a plain literal would end at the NUL and name /a.
TEST(CloudHostStatus, ArgumentsAreCheckedBeforeAnyWork) {
  HostFileService host_files;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "cloud"));
  testing::hand_host_files(d, host_files);
  auto call = [&](Json body) { return testing::call_command(d, "cloud_status", std::move(body)).value(); };
  for (const char* bad : {"-x", "a b"})
    EXPECT_EQ(call({{"host", bad}, {"force", false}}), (Json{{"ok", false}, {"error", "invalid host"}})) << bad;
  EXPECT_EQ(call({{"host", std::string(129, 'h')}, {"force", false}})["error"], "invalid host");
  // No folder, or a text that names none: answered without contacting the host.
  for (const Json& cwd : {Json(nullptr), Json(std::string("/a\0b", 4))})
    EXPECT_EQ(call({{"host", "somewhere"}, {"cwd", cwd}, {"force", false}}),
              (Json{{"ok", false}, {"error", "folder not found on the host"}, {"host", "somewhere"}}))
        << cwd.dump();
}

TEST(CloudHostStatus, OnTheRigHost) {
  HostFileService host_files;
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigCloud h(rig);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "cloud"));
  testing::hand_host_files(d, host_files);
  auto status = [&](const std::string& cwd, bool force) {
    return testing::call_command(d, "cloud_status", {{"host", SshRig::kAlias}, {"cwd", cwd}, {"force", force}}).value();
  };

  // This call starts no status run: the count is still 1 after the next call has run the tool.
  EXPECT_EQ(status(h.dir + "/missing", true),
            (Json{{"ok", false}, {"error", "folder not found on the host"}, {"host", SshRig::kAlias}}));

  // The contract answer: one run, then a minute of cached answers.
  h.scenario({{"cloud_account", kAccount}, {"cloud_project", {{"root", h.dir + "/"}, {"vault", "rockets/app"}}}});
  const uint64_t before = account_generation();
  Json s = status(h.dir, false);
  EXPECT_EQ(s["ok"], true);
  // The host's account is not this computer's: no account change here.
  EXPECT_EQ(account_generation(), before);
  EXPECT_EQ(s["via"], "socket");
  EXPECT_EQ(s["workspace"], "Rockets");
  EXPECT_EQ(s["plan"], "Team");
  EXPECT_EQ(s["cloud"], "https://cloud.example");
  EXPECT_EQ(s["project"], (Json{{"name", "app"}, {"shared", true}, {"vault", "rockets/app"}}));
  EXPECT_EQ(s["host"], SshRig::kAlias);
  EXPECT_EQ(h.status_runs(), 1u);
  // Equality covers checked_at as well, so this is the kept object and not a second read that
  // happens to agree.
  EXPECT_EQ(status(h.dir, false), s);
  EXPECT_EQ(h.status_runs(), 1u);
  EXPECT_NE(status(h.dir, true)["checked_at"], Json());
  EXPECT_EQ(h.status_runs(), 2u);

  // An older tool refuses the contract option: the plain and human forms.
  h.scenario({{"cloud_account", kAccount},
              {"cloud_contract", false},
              {"cloud_human", "Workspace: Team Rockets\nProject: app \xE2\x86\x92 waiting for your yes\n"}});
  s = status(h.dir, true);
  EXPECT_EQ(s["ok"], true);
  EXPECT_FALSE(s.contains("via"));
  EXPECT_EQ(s["workspace"], "Team Rockets");
  EXPECT_EQ(s["project"]["waiting"], true);
  // One forced read costs three runs here, the refused contract form and the two older forms, so
  // the count goes from 2 to 5.
  EXPECT_EQ(h.status_runs(), 5u);

  // An error under the contract is answered with its code, and not kept.
  h.scenario({{"cloud_account", {{"kind", "error"}, {"error", {{"code", "offline"}, {"message", " No\nnetwork "}}}}}});
  s = status(h.dir, true);
  // The message loses its outer spaces, and its line break is dropped with nothing put in its
  // place, which joins the two words.
  EXPECT_EQ(s, (Json{{"ok", false}, {"error", "Nonetwork"}, {"code", "offline"}, {"host", SshRig::kAlias}}));
}

TEST(CloudHostStatus, AnOfflineHostAnswersItsLastStatus) {
  testing::TempHome h;
  fs::create_directories(h.path(".local/bin"));
  fs::copy_file(fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel", h.path(".local/bin/ondrel"));
  h.write(
      ".ondrel/standin-scenario.json",
      Json{{"cloud_account", kAccount}, {"cloud_project", {{"root", h.path("src")}, {"vault", "rockets/app"}}}}.dump());
  testing::LocalTransport t(h.home());
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  const std::string folder = h.path("src");
  // The live read has to come first: it leaves behind the answer that is served once the service
  // is gone.
  Json live = cloud_status_body(t.files(), testing::kHost, folder, true);
  ASSERT_EQ(live["ok"], true) << live.dump();

  const int pid = testing::service_pid(t.files(), testing::kHost);
  // Starts are made to fail before the kill. The other way round, a new service could come up in
  // between and the second read would be live again.
  t.fail_starts();
  testing::kill_service(t.files(), testing::kHost, pid);
  // Past the status cache, the host file service's kept answer stands in.
  Json offline = cloud_status_body(t.files(), testing::kHost, folder, true);
  EXPECT_EQ(offline["ok"], true) << offline.dump();
  EXPECT_EQ(offline["project"], live["project"]);
  EXPECT_EQ(offline["workspace"], "Rockets");
  EXPECT_EQ(offline["host"], testing::kHost);
  drop_cloud_status_cache();
}

// A change during the first run makes the read run again, and a change during the second ends it
// with account_changed and no account details.
TEST(CloudHostStatus, ReadSpanningTwoAccountChangesIsWithheld) {
  HostFileService host_files;
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigCloud h(rig);
  // The 1500 ms hold each run open, which leaves time to see its log line and switch the account
  // before the answer arrives.
  h.scenario({{"cloud_account", kAccount}, {"cloud_project", nullptr}, {"cloud_sleep_ms", 1500}});
  auto switch_to = [](const char* account) {
    note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", account}}, account_generation());
  };
  switch_to("s=000000000001");  // the account before the read
  // The future is declared after h, and a future from std::async waits in its destructor. A failed
  // ASSERT below therefore still lets the read finish before h removes the tool.
  auto read = std::async(std::launch::async,
                         [&] { return cloud_status_body(host_files, std::string(SshRig::kAlias), h.dir, true); });
  // Each change comes while a read runs on the host (the tool logs its
  // start, then holds its answer).
  ASSERT_TRUE(eventually([&] { return h.status_runs() == 1; }));
  switch_to("s=000000000002");
  ASSERT_TRUE(eventually([&] { return h.status_runs() == 2; }));
  switch_to("s=000000000003");
  Json s = read.get();
  EXPECT_EQ(s, (Json{{"ok", false},
                     {"available", false},
                     {"code", "account_changed"},
                     {"connected", false},
                     {"host", SshRig::kAlias}}));
  // The cache key is host, NUL, folder. The NUL is built as a string of length 1 because appending
  // the literal "\0" would add nothing.
  EXPECT_FALSE(cloud_status_cache_get(std::string(SshRig::kAlias) + std::string(1, '\0') + h.dir));
}

}  // namespace
}  // namespace ondrel
