// Marker sections, host path checks and the jail (run on the test sshd).
#include "features/remote/host_script.hpp"

#include <gtest/gtest.h>

#include "features/remote/runner.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::SshRig;

TEST(MarkerSections, ReadsSectionsOfHostOutput) {
  auto s = parse_marker_lines(
      "noise before\n@@yes\n/home/u/src/app\n@@out  \r\nline 1\n  keep  \nabc@@end\n"
      "@@tag value\n@@yes\nmore\n@@last");
  EXPECT_EQ(s["yes"], "/home/u/src/app\nmore\n");  // a tag seen again collects more
  EXPECT_EQ(marker_value(s, "yes"), "/home/u/src/app\nmore");
  EXPECT_EQ(s["out"], "line 1\n  keep  \nabc\n");
  EXPECT_EQ(s["end"], "@@tag value\n");  // a tag with a value is content
  EXPECT_EQ(s["last"], "");
  EXPECT_FALSE(marker_value(s, "last"));
  EXPECT_FALSE(s.contains("tag"));
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(marker_done(parse_marker_lines("@@done\n /p \n")), " /p \n");
  EXPECT_FALSE(marker_done(parse_marker_lines("x@@done\n")));  // nothing opens before a section
  EXPECT_TRUE(parse_marker_lines("@@\n@@a-b\n\xff@@\n").empty());
}

TEST(HostPaths, RemotePathRule) {
  const std::string long_path = "~/src/" + std::string(1019, 'a');
  ASSERT_EQ(long_path.size(), 1025u);
  for (const char* ok : {"~/src", "~/src/app", "~/rovu-zavoz/x", "~/ondrel-orchestrator", "/home/u/src/p",
                         "//x/rovu-zavoz", "~/src/a//b"})
    EXPECT_TRUE(is_valid_remote_path(ok)) << ok;
  for (const char* bad : {"~/srcx", "~/", "~", "~//src", "~/src/../etc", "~/src/./a", "-x", "/tmp", "/", "", "src/a",
                          "~/projects/app", "/x/src\t/y", "~/src/a\x7f"})
    EXPECT_FALSE(is_valid_remote_path(bad)) << bad;
  EXPECT_FALSE(is_valid_remote_path(long_path));
  EXPECT_TRUE(is_valid_remote_path(long_path.substr(1)));  // "/src/aaa…" of 1024 bytes

  EXPECT_TRUE(is_valid_abs_path("/a/./b//c"));
  EXPECT_FALSE(is_valid_abs_path("/a/../b"));
  EXPECT_FALSE(is_valid_abs_path("a/b"));
  EXPECT_FALSE(is_valid_abs_path("/a\nb"));
  EXPECT_FALSE(is_valid_abs_path("/" + std::string(4095, 'a')));

  EXPECT_EQ(orchestrator_dir_name(" rovu-zavoz \n"), "rovu-zavoz");
  EXPECT_FALSE(orchestrator_dir_name("rovu-zavoz/"));
  EXPECT_FALSE(orchestrator_dir_name(std::nullopt));
}

TEST(HostPaths, ShellWords) {
  EXPECT_EQ(shell_quote_remote_path("~"), "\"$HOME\"");
  EXPECT_EQ(shell_quote_remote_path("~/src/it's"), "\"$HOME\"/'src/it'\\''s'");
  EXPECT_EQ(shell_quote_remote_path("/a b/$x"), "'/a b/$x'");
  EXPECT_EQ(host_run_tmux_prefix(HostRun{"h", "$1", 1, 2, "/usr/bin/tmux", "/tmp/s'x"}),
            "'/usr/bin/tmux' -S '/tmp/s'\\''x'");
  EXPECT_EQ(ssh_identity_test_lines("id_k", {"git.example.org", "o'x"}),
            "ssh -G 'git.example.org' 2>/dev/null | grep -q '^identityfile .*/id_k$' || bad='git.example.org';\n"
            "ssh -G 'o'\\''x' 2>/dev/null | grep -q '^identityfile .*/id_k$' || bad='o'\\''x';\n");
  EXPECT_EQ(ssh_identity_test_lines("id_k", {}), "");
}

// The jail, run by bash on this computer: folders under the allowed ones
// pass (existing or not); links out of them, and other places, fail.
TEST(HostPaths, JailResolvesLinks) {
  testing::Sandbox sb;
  const std::string home = sb.root.string();
  sb.mkdir("src/app");
  sb.mkdir("other");
  std::filesystem::create_directory_symlink("/tmp", home + "/src/out");
  std::filesystem::create_directory_symlink(home + "/src", home + "/srclink");
  // Also where realpath is missing: the shell's own walk up the folders.
  for (const char* path_var : {"/usr/bin:/bin", "/nonexistent"}) {
    SCOPED_TRACE(path_var);
    auto jail = [&](const std::string& path) {
      std::string script = "d=" + shell_quote_remote_path(path) + "\n" + with_realpath_prelude("d") + "echo @@ok\n";
      auto r = process::run(
          process::Command::argv("/bin/bash", {"-c", script}).env("HOME", home).env("PATH", path_var));
      return r->status.code == 9 ? "jail:" + r->out : r->out;
    };
    EXPECT_EQ(jail("~/src"), "@@ok\n");
    EXPECT_EQ(jail("~/src/app"), "@@ok\n");
    EXPECT_EQ(jail("~/src/new/deeper"), "@@ok\n");
    EXPECT_EQ(jail(home + "/srclink/app"), "@@ok\n");
    EXPECT_EQ(jail("~/src/out"), "jail:@@jail\n/tmp\n");
    EXPECT_EQ(jail("~/src/out/x"), "jail:@@jail\n/tmp/x\n");
    EXPECT_EQ(jail("~/other"), "jail:@@jail\n" + std::filesystem::canonical(home).string() + "/other\n");
    EXPECT_EQ(jail("~"), "jail:@@jail\n" + std::filesystem::canonical(home).string() + "\n");
  }
}

TEST(HostPaths, CheckHostPathsOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string base = "~/" + rig->scratch();
  rig->host_bash("rm -rf ~/" + rig->scratch() + "/out && mkdir -p ~/" + rig->scratch() + "/app && ln -sfn /tmp ~/" +
                 rig->scratch() + "/out");
  EXPECT_EQ(check_host_paths(SshRig::kAlias, base + "/app", {base + "/not-yet", rig->home() + "/src"}), std::nullopt);
  EXPECT_EQ(check_host_paths(SshRig::kAlias, std::nullopt, {base + "/app", base + "/out"}),
            base + "/out is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  EXPECT_EQ(check_host_paths(SshRig::kAlias, "~/elsewhere", {}),
            "~/elsewhere is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  auto refused = check_host_paths(SshRig::kRefused, base, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("rig-refused cannot be reached")) << *refused;
}

}  // namespace
}  // namespace ondrel
