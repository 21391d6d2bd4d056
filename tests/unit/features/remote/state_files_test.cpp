// remote-hosted.txt and the first-start seeding of the host registry.
#include "features/remote/state_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "features/remote/registry.hpp"
#include "features/remote/ssh.hpp"
#include "support/remote_data_dir.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::RemoteDataDir;

TEST(RemoteHosted, ReadAndUpdate) {
  // Blanks and "\r" around a name are trimmed. "-x" is dropped for its leading dash, "a b" for the
  // blank inside it, and the empty line too, but a repeated name stays twice.
  EXPECT_EQ(parse_remote_hosted("  host-1 \r\n-x\na b\n\nh\nh"), (std::vector<std::string>{"host-1", "h", "h"}));

  RemoteDataDir data;
  EXPECT_TRUE(read_remote_hosted(data.path).empty());
  fs::path file = data.path / "remote-hosted.txt";
  testing::write_text(file, "a\nh\nh\n");
  // The text alone could not tell an untouched file from one rewritten with the same bytes, so the
  // time of writing is compared as well.
  auto before = fs::last_write_time(file);
  update_remote_hosted(data.path, "h", true);
  EXPECT_EQ(testing::read_text(file), "a\nh\nh\n");
  EXPECT_EQ(fs::last_write_time(file), before);
  // Removing takes out each line with that name: both "h" lines go at once.
  update_remote_hosted(data.path, "h", false);
  EXPECT_EQ(testing::read_text(file), "a\n");
  update_remote_hosted(data.path, "b", true);
  update_remote_hosted(data.path, "a", true);
  EXPECT_EQ(read_remote_hosted(data.path), (std::vector<std::string>{"a", "b"}));
}

TEST(SeedRemoteHosts, WritesTheBuildHostOnlyWhenItWasUsed) {
  const std::string alias = build_host_alias();
  ASSERT_EQ(alias, "ondrel-build-vevu");
  testing::Sandbox sb;
  const fs::path home = sb.mkdir("home");

  // Each case gets its own data folder, filled by `prepare` before the seeding runs, but they
  // share one home folder. What a case leaves in the home is seen by the later ones.
  auto seeded = [&](const std::string& name, const std::function<void(const fs::path&)>& prepare) {
    fs::path data = sb.mkdir(name);
    prepare(data);
    return std::pair{seed_remote_hosts(data, home.string()), data};
  };
  auto nothing = seeded("nothing", [](const fs::path&) {});
  EXPECT_FALSE(nothing.first);
  EXPECT_FALSE(fs::exists(nothing.second / "remote-hosts.json"));
  // A registry file that exists blocks the seeding even when it cannot be parsed and
  // remote-hosted.txt names the host, so a damaged file is not overwritten.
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
  // A link whose target is missing does not count as a socket. The place is asked of
  // ssh_control_path because a long data path moves the socket into the home folder.
  EXPECT_FALSE(seeded("dangling-socket", [&](const fs::path& d) {
                 fs::path socket = ssh_control_path(d.string(), home.string(), alias);
                 fs::create_directories(socket.parent_path());
                 fs::create_symlink(d / "gone", socket);
               }).first);
  // A plain empty file at the socket's place is enough; nothing has to listen there.
  EXPECT_TRUE(seeded("socket", [&](const fs::path& d) {
                testing::write_text(ssh_control_path(d.string(), home.string(), alias), "");
              }).first);

  // This case comes last because the config stays in the shared home and would make the "nothing"
  // case seed. The host matches whatever its letter case, and the registry below holds the
  // lower-case alias.
  testing::write_text(home / ".ssh" / "config", "Host ONDREL-Build-Vevu\n  HostName x\n");
  auto [wrote, data] = seeded("config", [](const fs::path&) {});
  ASSERT_TRUE(wrote);
  EXPECT_EQ(json::dump(registry_json(load_remote_hosts(data))),
            R"({"hosts":[{"alias":"ondrel-build-vevu","label":"ondrel-build-tamber"}],)"
            R"("default":"ondrel-build-vevu","queen_remote":true})");
}

}  // namespace
}  // namespace ondrel
