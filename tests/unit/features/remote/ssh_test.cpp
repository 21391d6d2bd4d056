// The ssh options, control sockets and shared connections per host.
#include "features/remote/ssh.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "features/remote/runner.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(SshControlPath, NameIsTheHashedAlias) {
  EXPECT_EQ(ssh_control_name("abc"), "cm-895a251d");
  EXPECT_EQ(ssh_control_name("x").size(), 11u);
  EXPECT_NE(ssh_control_name("rig"), ssh_control_name("ondrel-rig@rig"));
}

TEST(SshControlPath, DataFolderOrHomeFallback) {
  const std::string name = ssh_control_name("h");
  // "<data>/ssh" of exactly 71 bytes still holds the socket; 72 does not.
  std::string data71 = "/" + std::string(66, 'd');  // + "/ssh" = 71
  ASSERT_EQ(data71.size() + 4, 71u);
  EXPECT_EQ(ssh_control_path(data71, "/home/u", "h"), fs::path(data71) / "ssh" / name);
  std::string data72 = data71 + "e";
  EXPECT_EQ(ssh_control_path(data72, "/home/u", "h"), fs::path("/home/u/.ssh/cloud-cm") / name);
  EXPECT_EQ(ssh_control_path("/d a/x", "/home/u", "h"), fs::path("/home/u/.ssh/cloud-cm") / name);
  EXPECT_EQ(ssh_control_path("", "/home/u", "h"), fs::path("/home/u/.ssh/cloud-cm") / name);
  EXPECT_EQ(ssh_control_path("", "", "h"), fs::path(".ssh/cloud-cm") / name);
}

TEST(SshBaseArgs, TwentyFixedOptionsWithTheAliasSocket) {
  testing::Sandbox sb;
  const fs::path& data = sb.root;
  set_remote_data_dir(data);
  auto args = ssh_base_args("host-1");
  ASSERT_EQ(args.size(), 20u);
  const std::vector<std::string> expected{
      "-o", "BatchMode=yes",           "-o", "StrictHostKeyChecking=yes",
      "-o", "ControlMaster=auto",      "-o", "ControlPath=" + (data / "ssh" / ssh_control_name("host-1")).string(),
      "-o", "ControlPersist=10m",      "-o", "ServerAliveInterval=15",
      "-o", "ServerAliveCountMax=3",   "-o", "ConnectTimeout=10",
      "-o", "ExitOnForwardFailure=no", "-a", "-x"};
  EXPECT_EQ(args, expected);
  // The socket folder exists, private, before ssh starts.
  EXPECT_EQ(fs::status(data / "ssh").permissions() & fs::perms::all, fs::perms::owner_all);
  set_remote_data_dir("");
}

TEST(SshBaseArgs, ALinkInPlaceOfTheSocketFolderMakesItsTargetPrivate) {
  testing::Sandbox sb;
  auto data = sb.mkdir("data");
  auto linked = sb.mkdir("linked");
  fs::permissions(linked, fs::perms(0755), fs::perm_options::replace);
  fs::create_directory_symlink(linked, data / "ssh");
  set_remote_data_dir(data);
  (void)ssh_base_args("host-1");
  EXPECT_EQ(fs::status(linked).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_symlink(data / "ssh"));
  set_remote_data_dir("");
}

TEST(SshProgram, FirstAbsolutePathFolderHoldingIt) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  sb.write("bin/tool-x", "");
  sb.set_env("PATH", "relative:" + (dir / "none").string() + ":" + (dir / "bin").string());
  EXPECT_EQ(find_program("tool-x"), (dir / "bin" / "tool-x").string());
  EXPECT_EQ(find_program("tool-missing"), "/usr/bin/tool-missing");
  // Blanks, quotes and trailing slashes around an entry name the same
  // folder; what is left relative is passed over, and what is left empty
  // names the root.
  const std::string bin = (dir / "bin").string();
  const std::string found = bin + "/tool-x";
  const std::string from_root = (dir / "bin" / "tool-x").relative_path().string();
  struct Case {
    std::string entry, name, want;
  };
  const Case cases[] = {
      {" " + bin + " ", "tool-x", found},
      {"\"" + bin + "/\"", "tool-x", found},
      {bin + "//", "tool-x", found},
      {"\"\":" + bin, "tool-x", found},
      {"\"bin\"", "tool-x", "/usr/bin/tool-x"},
      {"\"\"", "tool-x", "/usr/bin/tool-x"},
      {"::" + bin, from_root, found},
      {" \"\" :" + bin, from_root, found},
      {"/", from_root, found},
      {"relative:" + bin, from_root, "/usr/bin/" + from_root},
  };
  for (const auto& [entry, name, want] : cases) {
    sb.set_env("PATH", entry);
    EXPECT_EQ(find_program(name), want) << entry;
  }
  sb.set_env("PATH", std::nullopt);
  EXPECT_EQ(find_program("tool-x"), "/usr/bin/tool-x");
}

TEST(SshMasterCheck, PidOfTheCheckAnswer) {
  EXPECT_EQ(master_pid_from_check("Master running (pid=4242)\r\n"), 4242u);
  EXPECT_EQ(master_pid_from_check("Master running (pid=+7)"), 7u);
  EXPECT_FALSE(master_pid_from_check("Master running (pid=1)"));
  EXPECT_FALSE(master_pid_from_check("Master running (pid=)"));
  EXPECT_FALSE(master_pid_from_check("Master running (pid=x1)"));
  EXPECT_FALSE(master_pid_from_check("Master running (pid=99999999999)"));
  EXPECT_FALSE(master_pid_from_check("Master running"));
}

// "ssh -O check" run now, past the cache.
bool master_answers(const std::string& alias) {
  auto cmd = ssh_command(alias);
  cmd.args.insert(cmd.args.end(), {"-O", "check", alias});
  auto r = process::run(cmd);
  return r && r->success();
}

// One master per alias; its check finds it and is cached; closing it ends it.
TEST(SshMaster, SharedConnectionPerAliasCheckedAndClosed) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string a = testing::SshRig::kAlias, b = testing::SshRig::kAltAlias;
  close_host_master(a);
  close_host_master(b);
  EXPECT_FALSE(ssh_master_check(a).alive);
  forget_master_check(a);

  auto first = ssh_run(a, {"true"}, "", std::chrono::seconds(20));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->success) << first->err;
  auto other = ssh_run(b, {"true"}, "", std::chrono::seconds(20));
  ASSERT_TRUE(other && other->success);

  MasterState ma = ssh_master_check(a);
  MasterState mb = ssh_master_check(b);
  ASSERT_TRUE(ma.alive);
  ASSERT_TRUE(mb.alive);
  EXPECT_NE(ma.pid, mb.pid);  // two aliases of one machine: two masters

  // A later call runs over the same master.
  auto again = ssh_run(a, {"true"}, "", std::chrono::seconds(20));
  ASSERT_TRUE(again && again->success);
  EXPECT_EQ(ssh_master_check(a).pid, ma.pid);

  // Only forwarded hosts are found by their master's pid.
  EXPECT_FALSE(host_for_master_pid(ma.pid));
  add_forwarded_host(a);
  EXPECT_EQ(host_for_master_pid(ma.pid), a);
  EXPECT_FALSE(host_for_master_pid(mb.pid));

  // Within 5 seconds the check answers from its cache, without ssh: a
  // master killed behind its back still reads alive.
  // The cache is made afresh just before the kill, and the kill cannot be
  // held up by a busy machine.
  forget_master_check(b);
  ASSERT_TRUE(ssh_master_check(b).alive);
  ::kill(static_cast<pid_t>(mb.pid), SIGKILL);
  ondrel::testing::eventually([&] { return !master_answers(b); }, std::chrono::seconds(4),
                              std::chrono::milliseconds(10));
  ASSERT_FALSE(master_answers(b));
  EXPECT_TRUE(ssh_master_check(b).alive);
  forget_master_check(b);
  EXPECT_FALSE(ssh_master_check(b).alive);

  // remote_disconnect closes it and forgets the forwarding.
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  EXPECT_EQ(testing::call_command(d, "remote_disconnect", Json{{"alias", a}}).text, "null");
  EXPECT_FALSE(host_for_master_pid(ma.pid));
  EXPECT_FALSE(master_answers(a));
  EXPECT_FALSE(ssh_master_check(a).alive);
}

TEST(SshMaster, DisconnectWithoutMasterOrWithBadAlias) {
  // Never the person's ~/.ssh: an empty configuration, sockets in a test folder.
  set_ssh_config_file("/dev/null");
  testing::Sandbox sb;
  set_remote_data_dir(sb.root);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  for (const char* alias : {"no-master-here", "-bad", ""})
    EXPECT_EQ(testing::call_command(d, "remote_disconnect", Json{{"alias", alias}}).text, "null") << alias;
  set_ssh_config_file(std::nullopt);
  set_remote_data_dir("");
}

}  // namespace
}  // namespace ondrel
