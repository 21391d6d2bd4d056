// remote-hosted.txt, cloud-host-runs.json and the first-start seeding.
#include <gtest/gtest.h>

#include <fstream>

#include "features/remote/host_run.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/state_files.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// Records a data folder for the test and forgets it afterwards.
struct DataDir {
  testing::Sandbox sandbox;
  // Declared after sandbox because members are initialised in declaration order, and this
  // reference binds into it.
  const fs::path& path = sandbox.root;
  DataDir() { set_remote_data_dir(path); }
  ~DataDir() {
    // This body runs before the sandbox member is destroyed, so the recorded folder is cleared
    // first.
    set_remote_data_dir("");
    // The table outlives a single test, so rows loaded here would otherwise still answer lookups
    // in the next one.
    reset_host_run_table();
  }
};

TEST(RemoteHosted, ReadAndUpdate) {
  // Names are trimmed, while blank lines, names with a leading dash and names with an inner space
  // are dropped. Duplicates stay: both h lines come back.
  EXPECT_EQ(parse_remote_hosted("  host-1 \r\n-x\na b\n\nh\nh"), (std::vector<std::string>{"host-1", "h", "h"}));

  set_remote_data_dir("");
  update_remote_hosted("a", true);  // no data folder: nothing written
  EXPECT_TRUE(read_remote_hosted().empty());

  DataDir data;
  fs::path file = data.path / "remote-hosted.txt";
  testing::write_text(file, "a\nh\nh\n");
  // Adding a name that is already listed must not rewrite the file, so the time is compared as
  // well as the text; the duplicate h also survives.
  auto before = fs::last_write_time(file);
  update_remote_hosted("h", true);
  EXPECT_EQ(testing::read_text(file), "a\nh\nh\n");
  EXPECT_EQ(fs::last_write_time(file), before);
  // Removing takes out every copy of the name, so both h lines go.
  update_remote_hosted("h", false);
  EXPECT_EQ(testing::read_text(file), "a\n");
  update_remote_hosted("b", true);
  update_remote_hosted("a", true);
  EXPECT_EQ(read_remote_hosted(), (std::vector<std::string>{"a", "b"}));
}

TEST(HostRuns, FileFormatAndReading) {
  HostRunTable t{{"s1", HostRun{"h", "$3", 1700000000, 4242, "/usr/bin/tmux", "/tmp/tmux-1/cloud"}}};
  // The exact text is compared, so key order and the absence of spaces are part of the format.
  EXPECT_EQ(host_runs_text(t),
            R"({"s1":{"alias":"h","tmux_id":"$3","created":1700000000,"pane":4242,"tmux_bin":"/usr/bin/tmux",)"
            R"("tmux_sock":"/tmp/tmux-1/cloud"}})");
  EXPECT_EQ(parse_host_runs(host_runs_text(t)), t);

  // An unknown key such as x is ignored, and a missing tmux_sock reads as empty.
  auto no_sock = parse_host_runs(R"({"s":{"alias":"h","tmux_id":"$1","created":1,"pane":9,"x":0}})");
  ASSERT_TRUE(no_sock);
  EXPECT_EQ(no_sock->at("s").tmux_sock, "");
  // One row without its pane fails the whole parse, even though row a is complete.
  EXPECT_FALSE(parse_host_runs(R"({"a":{"alias":"h","tmux_id":"$1","created":1,"pane":9},)"
                               R"("b":{"alias":"h","tmux_id":"$1","created":1}})"));
  EXPECT_FALSE(parse_host_runs(R"({"a":{"alias":"h","tmux_id":"$1","created":-1,"pane":9}})"));

  // A valid row has a dollar sign followed by digits only, a pane of at least 2 and an alias with
  // no leading dash; a created time of 0 passes.
  EXPECT_TRUE(is_valid_host_run({"h", "$12", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "3", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$1a", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$1", 0, 1}));
  EXPECT_FALSE(is_valid_host_run({"-h", "$1", 0, 9}));
}

TEST(HostRuns, TableLoadsOnceDropsInvalidAndWritesPrivately) {
  DataDir data;
  // The file is read on the first lookup after a reset, so this has to come before host_run_for.
  reset_host_run_table();
  // All three rows parse, but the id x and the pane 1 break the validity rules. Such rows are
  // dropped one by one, unlike a missing field, which rejects the file.
  testing::write_text(
      data.path / "cloud-host-runs.json",
      R"({"ok":{"alias":"h","tmux_id":"$1","created":5,"pane":77},"bad":{"alias":"h","tmux_id":"x","created":5,"pane":77},)"
      R"("one":{"alias":"h","tmux_id":"$1","created":5,"pane":1}})");
  ASSERT_TRUE(host_run_for("ok"));
  EXPECT_FALSE(host_run_for("bad"));
  EXPECT_FALSE(host_run_for("one"));

  remember_host_run("new", HostRun{"h2", "$9", 6, 88, "/t", "/s"});
  // The table names hosts and sockets, so only the owner may read or write it.
  EXPECT_EQ(fs::status(data.path / "cloud-host-runs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  forget_host_run("ok");
  auto on_disk = parse_host_runs(testing::read_text(data.path / "cloud-host-runs.json"));
  ASSERT_TRUE(on_disk);
  // Three rows were read, two dropped, one added and one forgotten, which leaves only new; the
  // dropped rows are not written back.
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_EQ(on_disk->at("new").pane, 88u);
  EXPECT_FALSE(fs::exists(data.path / "cloud-host-runs.json.tmp"));
}

// A table that does not read is kept aside, not replaced by the next write.
TEST(HostRuns, DamagedFileIsSetAside) {
  DataDir data;
  reset_host_run_table();
  // The row has no pane, so the file does not parse as a table.
  const std::string damaged = R"({"s":{"alias":"h","tmux_id":"$1","created":5}})";
  testing::write_text(data.path / "cloud-host-runs.json", damaged);
  EXPECT_FALSE(host_run_for("s"));
  remember_host_run("t", HostRun{"h", "$2", 1, 50, "", ""});
  EXPECT_EQ(testing::read_text(data.path / "cloud-host-runs.json.damaged"), damaged);
  EXPECT_TRUE(parse_host_runs(testing::read_text(data.path / "cloud-host-runs.json"))->contains("t"));
}

TEST(SeedRemoteHosts, WritesTheBuildHostOnlyWhenItWasUsed) {
  const std::string alias = build_host_alias();
  // The literals further down spell this alias out, so a different one stops the test here.
  ASSERT_EQ(alias, "ondrel-build-vevu");
  testing::Sandbox sb;
  const fs::path home = sb.mkdir("home");

  // Each case gets its own data folder but shares one home, and returns whether seeding wrote
  // together with that folder.
  auto seeded = [&](const std::string& name, const std::function<void(const fs::path&)>& prepare) {
    fs::path data = sb.mkdir(name);
    prepare(data);
    return std::pair{seed_remote_hosts(data, home.string()), data};
  };
  auto nothing = seeded("nothing", [](const fs::path&) {});
  EXPECT_FALSE(nothing.first);
  EXPECT_FALSE(fs::exists(nothing.second / "remote-hosts.json"));
  // An existing remote-hosts.json blocks seeding even when it is unreadable and remote-hosted.txt
  // names the build host.
  auto exists = seeded("exists", [&](const fs::path& d) {
    testing::write_text(d / "remote-hosts.json", "damaged");
    testing::write_text(d / "remote-hosted.txt", alias + "\n");
  });
  EXPECT_FALSE(exists.first);
  EXPECT_EQ(testing::read_text(exists.second / "remote-hosts.json"), "damaged");
  EXPECT_TRUE(seeded("hosted", [&](const fs::path& d) {
                testing::write_text(d / "remote-hosted.txt", " " + alias + " \n");
              }).first);
  EXPECT_TRUE(seeded("runs", [&](const fs::path& d) {
                testing::write_text(d / "cloud-host-runs.json",
                                    R"({"s":{"alias":")" + alias + R"(","tmux_id":"$1","created":1,"pane":5}})");
              }).first);
  // An empty plain file at the control path is enough to count as use.
  EXPECT_TRUE(seeded("socket", [&](const fs::path& d) {
                testing::write_text(ssh_control_path(d.string(), home.string(), alias), "");
              }).first);

  // Written last because home is shared: earlier it would give the "nothing" case a reason to
  // seed. The mixed-case Host still matches, and the seeded alias is lower case.
  testing::write_text(home / ".ssh" / "config", "Host ONDREL-Build-Vevu\n  HostName x\n");
  auto [wrote, data] = seeded("config", [](const fs::path&) {});
  ASSERT_TRUE(wrote);
  EXPECT_EQ(json::dump(registry_json(load_remote_hosts(data))),
            R"({"hosts":[{"alias":"ondrel-build-vevu","label":"ondrel-build-tamber"}],)"
            R"("default":"ondrel-build-vevu","queen_remote":true})");
}

}  // namespace
}  // namespace ondrel
