// The effective settings "ssh -G" reports for a name.
#include "features/remote_setup/ssh_settings.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(SshSettings, ReadsSshDashGOutput) {
  testing::EnvGuard env("HOME", "/home/ana");
  SshResolved empty = read_ssh_settings("");
  EXPECT_EQ(empty.to_json().dump(),
            R"({"hostname":"","port":22,"user":"","identity_files":[],"forward_agent":false,"in_config":false})");

  SshResolved r = read_ssh_settings(
      "hostname h1\r\nuser ana\nport 2222\nidentityfile ~/.ssh/a\nidentityfile /k/b\nidentityfile c\n"
      "forwardagent yes\nHostName other\nhostname h2\n");
  EXPECT_EQ(r.hostname, "h2");  // a later line wins; "HostName" is not ssh's spelling
  EXPECT_EQ(r.user, "ana");
  EXPECT_EQ(r.port, 2222);
  EXPECT_EQ(r.identity_files, (std::vector<std::string>{"/home/ana/.ssh/a", "/k/b", "c"}));
  EXPECT_TRUE(r.forward_agent);

  for (const char* port : {"port 70000", "port x", "port "}) EXPECT_EQ(read_ssh_settings(port).port, 22) << port;
  EXPECT_EQ(read_ssh_settings("port +23").port, 23);
  for (const char* fa : {"forwardagent Yes", "forwardagent no"}) EXPECT_FALSE(read_ssh_settings(fa).forward_agent);
}

TEST(SshSettings, AskOpenSshThroughTheConfigurationInUse) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  auto t = parse_setup_target(testing::SshRig::kAlias);
  ASSERT_TRUE(t);
  SshResolved r = ssh_config_check(*t).value();
  EXPECT_EQ(r.hostname, "127.0.0.1");
  EXPECT_EQ(r.port, rig->port());
  EXPECT_EQ(r.user, rig->user());
  EXPECT_TRUE(r.in_config);
  auto with_port = parse_setup_target(std::string("someone@") + testing::SshRig::kAlias + ":2200");
  SshResolved p = ssh_config_check(*with_port).value();
  EXPECT_EQ(p.port, 2200);
  EXPECT_FALSE(p.in_config);  // a typed user is never an alias
  auto unknown = parse_setup_target("not-in-config.invalid");
  SshResolved u = ssh_config_check(*unknown).value();
  EXPECT_EQ(u.hostname, "not-in-config.invalid");
  EXPECT_FALSE(u.in_config);
}

}  // namespace
}  // namespace ondrel
