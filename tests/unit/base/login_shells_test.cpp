/*
 * Turns shell paths into a kind and display name, filters a list file down to the shells offered,
 * picks one of them, and builds the arguments that start it. The list cases run against empty
 * files in a sandbox, with SHELL pointed at one of them.
 */
#include "base/login_shells.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
using ondrel::testing::Sandbox;

TEST(Shells, KindsNamesAndList) {
  // Kinds match whatever the letter case, but only a lower-case .exe leaves the name: zsh.exe
  // shows as zsh, Bash.EXE stays whole.
  struct Case {
    const char* path;
    ShellKind kind;
    const char* name;
  } cases[] = {
      {"/bin/zsh", ShellKind::zsh, "zsh"},
      {"/opt/Bash", ShellKind::bash, "Bash"},
      {"/opt/x/Bash.EXE", ShellKind::bash, "Bash.EXE"},
      {"/opt/x/zsh.exe", ShellKind::zsh, "zsh"},
      {"C:\\Windows\\powershell.exe", ShellKind::powershell, "Windows PowerShell"},
      {"C:\\pwsh\\pwsh.exe", ShellKind::powershell, "PowerShell 7"},
      {"cmd.exe", ShellKind::cmd, "Command Prompt"},
      {"wsl", ShellKind::wsl, "WSL"},
      {"/bin/sh", ShellKind::posix, "sh"},
      {"", ShellKind::posix, ""},
  };
  for (const auto& c : cases) {
    auto s = shell_info(c.path);
    EXPECT_EQ(s.kind, c.kind) << c.path;
    EXPECT_EQ(s.name, c.name) << c.path;
    EXPECT_EQ(s.id, c.path);
  }

  {
    Sandbox sb;
    for (const char* n : {"zsh", "bash", "bash2/bash", "fish", "sh"}) sb.write(n, "");
    auto p = [&](const char* n) { return sb.path(n).string(); };
    // Of eight entries three survive: sh, the second bash, the repeated fish and the missing zsh
    // drop out, while the carriage return and trailing remark are stripped. The SHELL entry comes
    // first though the file names it fourth.
    sb.write("shells", "# comment\n" + p("sh") + "\n" + p("bash") + "\r\n" + p("bash2/bash") + "\n" + p("zsh") + "\n" +
                           p("fish") + "  # the fish\n" + p("fish") + "\n  \n/no/such/zsh\n");
    EnvGuard shell("SHELL", p("zsh"));
    auto list = list_shells(p("shells"));
    std::vector<std::string> paths;
    for (auto& s : list) paths.push_back(s.path);
    EXPECT_EQ(paths, (std::vector<std::string>{p("zsh"), p("bash"), p("fish")}));
    // Without a list file one entry remains, and the default still resolves to SHELL.
    EXPECT_EQ(list_shells(p("missing")).size(), 1u);

    EXPECT_EQ(resolve_shell(std::nullopt, p("missing"))->path, p("zsh"));
    EXPECT_EQ(resolve_shell(p("fish"), p("shells"))->kind, ShellKind::fish);
    EXPECT_EQ(resolve_shell("/gone/zsh", p("shells")),
              std::unexpected(std::string("The shell /gone/zsh isn't on this computer (any more). Pick another one.")));
  }

  EXPECT_EQ(terminal_launch_argv(shell_info("/usr/bin/fish"), "/p"), (std::vector<std::string>{"/usr/bin/fish", "-l"}));
  // An empty folder becomes ~ for WSL; fish gets no folder argument at all.
  EXPECT_EQ(terminal_launch_argv(shell_info("wsl.exe"), ""), (std::vector<std::string>{"wsl.exe", "--cd", "~"}));
  auto distro = shell_info("wsl.exe");
  distro.distro = "Debian";
  EXPECT_EQ(terminal_launch_argv(distro, "/w"), (std::vector<std::string>{"wsl.exe", "-d", "Debian", "--cd", "/w"}));
}
