#include "features/remote/host_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/remote/ssh.hpp"
#include "support/remote_data_dir.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::RemoteDataDir;

TEST(HostRuns, FileFormatAndReading) {
  HostRunTable t{{"s1", HostRun{"h", "$3", 1700000000, 4242, "/usr/bin/tmux", "/tmp/tmux-1/cloud"}}};
  EXPECT_EQ(host_runs_text(t),
            R"({"s1":{"alias":"h","tmux_id":"$3","created":1700000000,"pane":4242,"tmux_bin":"/usr/bin/tmux",)"
            R"("tmux_sock":"/tmp/tmux-1/cloud"}})");
  EXPECT_EQ(parse_host_runs(host_runs_text(t)), t);

  auto no_sock = parse_host_runs(R"({"s":{"alias":"h","tmux_id":"$1","created":1,"pane":9,"x":0}})");
  ASSERT_TRUE(no_sock);
  EXPECT_EQ(no_sock->at("s").tmux_sock, "");
  EXPECT_FALSE(parse_host_runs(R"({"a":{"alias":"h","tmux_id":"$1","created":1,"pane":9},)"
                               R"("b":{"alias":"h","tmux_id":"$1","created":1}})"));
  EXPECT_FALSE(parse_host_runs(R"({"a":{"alias":"h","tmux_id":"$1","created":-1,"pane":9}})"));

  EXPECT_TRUE(is_valid_host_run({"h", "$12", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "3", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$1a", 0, 2}));
  EXPECT_FALSE(is_valid_host_run({"h", "$1", 0, 1}));
  EXPECT_FALSE(is_valid_host_run({"-h", "$1", 0, 9}));
}

TEST(HostRuns, TableLoadsOnceDropsInvalidAndWritesPrivately) {
  RemoteDataDir data;
  reset_host_run_table();
  testing::write_text(
      data.path / "cloud-host-runs.json",
      R"({"ok":{"alias":"h","tmux_id":"$1","created":5,"pane":77},"bad":{"alias":"h","tmux_id":"x","created":5,"pane":77},)"
      R"("one":{"alias":"h","tmux_id":"$1","created":5,"pane":1}})");
  ASSERT_TRUE(host_run_for(data.path, "ok"));
  EXPECT_FALSE(host_run_for(data.path, "bad"));
  EXPECT_FALSE(host_run_for(data.path, "one"));

  // 0600 even under a umask that takes the owner's write bit.
  const mode_t mask = ::umask(0277);
  remember_host_run(data.path, "new", HostRun{"h2", "$9", 6, 88, "/t", "/s"});
  ::umask(mask);
  EXPECT_EQ(fs::status(data.path / "cloud-host-runs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  forget_host_run(data.path, "ok");
  auto on_disk = parse_host_runs(testing::read_text(data.path / "cloud-host-runs.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_EQ(on_disk->at("new").pane, 88u);
  EXPECT_FALSE(fs::exists(data.path / "cloud-host-runs.json.tmp"));
  // Forgetting an id the table does not hold does not write the file again.
  testing::write_text(data.path / "cloud-host-runs.json", "as it was");
  forget_host_run(data.path, "never-held");
  EXPECT_EQ(testing::read_text(data.path / "cloud-host-runs.json"), "as it was");
}

// The file is read once per process, at the table's first use, from the
// folder the remote-hosts module holds then: a later change on disk, a
// folder given later or a caller naming another folder reads nothing.
TEST(HostRuns, FileIsReadOnlyAtTheFirstUse) {
  RemoteDataDir data, other;
  const std::string two = R"({"a":{"alias":"h","tmux_id":"$1","created":5,"pane":77},)"
                          R"("b":{"alias":"h","tmux_id":"$2","created":6,"pane":78}})";
  const std::string third = R"({"c":{"alias":"h","tmux_id":"$3","created":7,"pane":79}})";
  testing::write_text(data.path / "cloud-host-runs.json", two);
  testing::write_text(other.path / "cloud-host-runs.json", third);
  struct Case {
    const char* name;
    fs::path folder_at_first_use;
    std::vector<std::string> found, missing;
  };
  const Case cases[] = {
      {"folder given", data.path, {"a", "b"}, {"c"}},
      {"no folder yet", fs::path(), {}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    reset_host_run_table();
    set_remote_data_dir(c.folder_at_first_use);
    (void)host_run_for(data.path, "first");
    set_remote_data_dir(data.path);
    testing::write_text(data.path / "cloud-host-runs.json", third);
    for (const auto& id : c.found) {
      EXPECT_TRUE(host_run_for(data.path, id)) << c.name << " " << id;
      EXPECT_TRUE(host_run_for(other.path, id)) << c.name << " " << id;
    }
    for (const auto& id : c.missing) {
      EXPECT_FALSE(host_run_for(data.path, id)) << c.name << " " << id;
      EXPECT_FALSE(host_run_for(other.path, id)) << c.name << " " << id;
    }
    testing::write_text(data.path / "cloud-host-runs.json", two);
  }
}

// A table that does not read reads empty, stays where it is and is
// replaced by the next write.
TEST(HostRuns, DamagedFileIsReplacedByTheNextWrite) {
  RemoteDataDir data;
  reset_host_run_table();
  const std::string damaged = R"({"s":{"alias":"h","tmux_id":"$1","created":5}})";
  testing::write_text(data.path / "cloud-host-runs.json", damaged);
  EXPECT_FALSE(host_run_for(data.path, "s"));
  EXPECT_EQ(testing::read_text(data.path / "cloud-host-runs.json"), damaged);
  remember_host_run(data.path, "t", HostRun{"h", "$2", 1, 50, "", ""});
  EXPECT_FALSE(fs::exists(data.path / "cloud-host-runs.json.damaged"));
  auto now = parse_host_runs(testing::read_text(data.path / "cloud-host-runs.json"));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->contains("t"));
  EXPECT_FALSE(now->contains("s"));
}

// Without a data folder nothing is read or written, not even a file of that
// name in the working folder.
TEST(HostRuns, NoDataFolderReadsAndWritesNothing) {
  RemoteDataDir data;
  set_remote_data_dir(fs::path());
  reset_host_run_table();
  const auto was = fs::current_path();
  fs::current_path(data.path);
  const std::string text = R"({"s":{"alias":"h","tmux_id":"$1","created":5,"pane":9}})";
  testing::write_text(data.path / "cloud-host-runs.json", text);
  EXPECT_FALSE(host_run_for(fs::path(), "s"));
  remember_host_run(fs::path(), "t", HostRun{"h", "$2", 1, 50, "", ""});
  fs::current_path(was);
  EXPECT_EQ(testing::read_text(data.path / "cloud-host-runs.json"), text);
  reset_host_run_table();
}

}  // namespace
}  // namespace ondrel
