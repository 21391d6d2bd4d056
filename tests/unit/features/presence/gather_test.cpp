// remote_presence against the stand-in companion tool, here and on the
// rig's host.
#include "features/presence/gather.hpp"

#include <gtest/gtest.h>

#include "features/cloud/account_scope.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/ssh.hpp"
#include "support/companion_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using testing::StandinWorld;

Json worker(const std::string& id, const std::string& seen, const std::string& display = "") {
  Json w = {{"worker_id", id}, {"state", "active"}, {"last_seen", seen}};
  if (!display.empty()) w["display_name"] = display;
  return w;
}

struct PresenceWorld : StandinWorld {
  PresenceWorld() {
    reset_account_scope_for_tests();
    set_remote_data_dir(data);
  }
  ~PresenceWorld() { reset_account_scope_for_tests(); }
  // The daemon has no presence route: the command line lists the read.
  void listed(Json s) {
    s["capabilities_cli"] = {{"json", {{"kinds", {"cloud.presence"}}}}};
    scenario(s);
  }
  HostFileService files;
};

TEST(Presence, ThisComputersAnswer) {
  PresenceWorld w;
  w.scenario({{"no_presence", true}});
  EXPECT_EQ(
      json::dump(gather_presence(w.files, {"local", "", "-bad"})),
      R"({"ok":true,"workers":[],"reason":"This Ondrel gives no presence yet. Update Ondrel to see who works on other machines.","update":true})");
  EXPECT_EQ(record_text(presence_answer(w.files, {"local"})), json::dump(gather_presence(w.files, {"local"})));
  EXPECT_EQ(record_text(presence_failed("x")), R"({"ok":false,"workers":[],"reason":"x"})");
  // Offered neither way, the command line is not run.
  EXPECT_TRUE(w.runs({"cloud", "presence"}).empty());

  // The person's own workers (first word of a line) are left out; a dash
  // makes no worker id.
  w.listed({{"presence_workers",
             {worker("wkr_mine", "2025-01-01T09:00:00Z"), worker("wkr_team", "2025-01-01T10:00:00Z"),
              worker("wkr_ab-c", "2025-01-01T11:00:00Z")}},
            {"worker_list_out", "wkr_mine  running\r\n  wkr_ab-c idle\nwkr_\n"}});
  forget_cli_kinds_for_tests();
  reset_account_scope_for_tests();
  Json a = gather_presence(w.files, {});
  ASSERT_EQ(a["workers"].size(), 2u) << a.dump();
  EXPECT_EQ(a["workers"][0]["worker_id"], "wkr_team");
  EXPECT_EQ(a["workers"][1]["worker_id"], "wkr_ab-c");
  EXPECT_EQ(a["reason"], nullptr);
  EXPECT_FALSE(a.contains("host_reasons"));
  // The command answers the record of the same document, key for key.
  EXPECT_EQ(record_text(presence_answer(w.files, {})), json::dump(a));

  // Something else than a presence document: a document of another kind,
  // or one without workers.
  w.listed({{"presence_cli", {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.workers"}, {"workers", {}}}}}}});
  EXPECT_EQ(gather_presence(w.files, {})["reason"], "Ondrel answered with something else.");
  w.listed({{"presence_cli", {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.presence"}, {"workers", 3}}}}}});
  EXPECT_EQ(gather_presence(w.files, {})["reason"], "Ondrel answered with something else.");
  w.listed({{"presence_cli",
             {{"json", {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"message", "signed out"}}}}}}}});
  EXPECT_EQ(gather_presence(w.files, {})["reason"], "signed out");
}

TEST(Presence, OwnWorkersAreReadOnceAMinutePerAccount) {
  PresenceWorld w;
  w.listed({{"presence_workers", {worker("wkr_mine", "2025-01-01T09:00:00Z")}}, {"own_workers", {"wkr_mine"}}});
  const auto before = own_worker_reads_for_tests();
  EXPECT_TRUE(gather_presence(w.files, {})["workers"].empty());
  EXPECT_TRUE(gather_presence(w.files, {})["workers"].empty());
  EXPECT_EQ(own_worker_reads_for_tests() - before, 1u);
  EXPECT_EQ(w.runs({"cloud", "worker", "list"}).size(), 1u);

  // Another account: the cache is emptied and the list read again.
  note_connected_account({{"ok", true}, {"connected", true}, {"account", "a@x"}}, account_generation());
  note_connected_account({{"ok", true}, {"connected", true}, {"account", "b@x"}}, account_generation());
  gather_presence(w.files, {});
  EXPECT_EQ(own_worker_reads_for_tests() - before, 2u);

  // A store under an account that already ended is refused.
  const uint64_t old = account_generation();
  reset_account_scope_for_tests();
  EXPECT_FALSE(store_own_worker_ids(old, {"wkr_x"}));
  EXPECT_TRUE(store_own_worker_ids(account_generation(), {"wkr_x"}));
}

TEST(Presence, ConfiguredHostsSkipBadNames) {
  PresenceWorld w;
  w.write("data/remote-hosts.json",
          R"({"hosts":[{"alias":"-oProxyCommand=x"},{"alias":"good.host"},{"alias":"bad name"}],"default":"local"})");
  EXPECT_EQ(configured_host_names(), (std::vector<std::string>{"good.host"}));
}

TEST(Presence, RigHostIsMerged) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  PresenceWorld w;
  rig->use();
  HostFileService files;
  std::string standin = StandinWorld::standin_binary().string();
  rig->host_bash("mkdir -p ~/.local/bin ~/src && cp '" + standin +
                 "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  auto host_scenario = [&](const Json& s) {
    rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + s.dump() + "\nEOF_S");
  };
  // The same worker here (older, named) and on the host (newer); the host's
  // own worker is one of the person's.
  w.listed({{"presence_workers",
             {worker("wkr_both", "2025-01-01T09:00:00Z", "here"), worker("wkr_local", "2025-01-01T08:00:00Z")}}});
  host_scenario({{"presence_workers",
                  {worker("wkr_both", "2025-01-01T09:30:00Z", "there"), worker("wkr_hostown", "2025-01-01T12:00:00Z")}},
                 {"own_workers", {"wkr_hostown"}}});
  rig->host_bash("true");
  Json a = gather_presence(files, {SshRig::kAlias, "local"});
  ASSERT_EQ(a["workers"].size(), 3u) << a.dump();
  // Without the host in remote-hosts.json its own workers stay.
  EXPECT_EQ(a["workers"][0]["worker_id"], "wkr_hostown");
  EXPECT_EQ(a["workers"][1]["display_name"], "there");
  EXPECT_EQ(a["workers"][2]["worker_id"], "wkr_local");
  EXPECT_FALSE(a.contains("host_reasons"));

  // Configured, the host's own workers go (after the cached minute ends:
  // a new account generation).
  // (The rig's data folder is the one the remote code reads.)
  const fs::path hosts_file = rig->data_dir() / "remote-hosts.json";
  testing::write_text(hosts_file,
                      std::string(R"({"hosts":[{"alias":")") + SshRig::kAlias + R"("}],"default":"local"})");
  reset_account_scope_for_tests();
  a = gather_presence(files, {SshRig::kAlias});
  ASSERT_EQ(a["workers"].size(), 2u) << a.dump();
  EXPECT_EQ(a["workers"][0]["worker_id"], "wkr_both");

  // An error document on the host: its fixed reason, the others still read.
  host_scenario({{"presence_cli", {{"json", {{"kind", "error"}, {"error", {{"message", "no"}}}}}}}});
  a = gather_presence(files, {SshRig::kAlias, SshRig::kRefused});
  EXPECT_EQ(a["workers"].size(), 2u);
  EXPECT_EQ(record_text(presence_answer(files, {SshRig::kRefused, SshRig::kAlias})),
            json::dump(gather_presence(files, {SshRig::kRefused, SshRig::kAlias})));
  EXPECT_EQ(a["host_reasons"],
            Json({{SshRig::kAlias, "Ondrel on this host gives no presence (needs cloud presence --json)."},
                  {SshRig::kRefused, "Ondrel on this host gives no presence (needs cloud presence --json)."}}));

  // A host without ~/src, where its tool is asked, gives no list.
  host_scenario({{"presence_workers", {worker("wkr_home", "2025-01-02T00:00:00Z")}}});
  rig->host_bash("mv ~/src ~/src.away");
  {
    // A fresh service, which finds its home folder again.
    HostFileService fresh;
    a = gather_presence(fresh, {SshRig::kAlias});
  }
  rig->host_bash("mv ~/src.away ~/src");
  EXPECT_EQ(a["host_reasons"],
            Json({{SshRig::kAlias, "Ondrel on this host gives no presence (needs cloud presence --json)."}}))
      << a.dump();
  EXPECT_EQ(a["workers"].size(), 2u);
  fs::remove(hosts_file);
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
}

}  // namespace
}  // namespace ondrel
