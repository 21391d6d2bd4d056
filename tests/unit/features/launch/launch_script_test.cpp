// The launch script run by real shells: hostile prompts and values reach the
// program unchanged, provider values travel only in the carriers, and the
// carriers are gone once the program ends.
#include "features/launch/launch_script.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/process.hpp"
#include "features/remote/shell_text.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

namespace fs = std::filesystem;

// Quotes, backslashes, a tab and expansions in one value. Were either substitution run, it would
// leave a pwned or pwned2 file that run_launch looks for.
constexpr const char* kHostile = "it's $(touch pwned) `touch pwned2` !! \\back\\slash \"dq\" $HOME\tend";
constexpr const char* kSecret = "sk-secret 'quoted' $(touch leaked)";

// NUL ends an entry here rather than separating two, so "a\0\0" gives {"a", ""}: empty arguments
// survive, while bytes after the last NUL are dropped.
std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

fs::path executable(Sandbox& box, const std::string& name, const std::string& body) {
  auto p = box.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

struct Ran {
  std::vector<std::string> args, env;
  std::string after;
};

// Runs the script the way a terminal does, under `login_shell`.
Ran run_launch(const std::string& login_shell) {
  Sandbox box;
  auto out = box.root / "out";
  // The agent records its arguments and environment NUL-terminated, so quotes and spaces cannot
  // blur the entries. "${VAR-unset}" without a colon prints "unset" only for a missing variable;
  // an emptied carrier prints nothing, which tells the two states apart.
  auto agent = executable(box, "bin/agent",
                          "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT.args\"\n"
                          "printf '%s\\0' \"$PLAIN\" \"$SECRET_KEY\" \"${__CLOUD_ACCESS_0-unset}\" > \"$OUT.env\"\n");
  // Stands in for the person's shell that the terminal turns into.
  auto after = executable(box, "bin/after", "printf '%s' \"${__CLOUD_ACCESS_0-unset}\" > \"$OUT.after\"\n");
  // The script below gets just the renames, which name the carriers; the values themselves enter
  // through the process environment further down.
  auto carriers = provider_carriers({{"SECRET_KEY", kSecret}});
  std::string script = agent_launch_script(false, {{"PLAIN", kHostile}}, carriers.renames,
                                           quote_shell_arg(agent.string()) + " -- " + quote_shell_arg(kHostile),
                                           after.string());
  EXPECT_EQ(script.find("sk-secret"), std::string::npos) << "a key never stands in the script";
  auto argv = login_shell_argv_for(login_shell, script);
  auto cmd = process::Command::argv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The working directory is the sandbox root because the hostile touch commands use relative
  // names; elsewhere their files would escape the check below. HOME points there too, so the login
  // shell does not read the user's own startup files.
  cmd.env("HOME", box.root.string()).env("OUT", out.string()).in(box.root.string());
  for (const auto& [k, v] : carriers.carriers) cmd.env(k, v);
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(60)});
  EXPECT_TRUE(r && !r->timed_out) << (r ? r->err : r.error());
  EXPECT_FALSE(fs::exists(box.root / "pwned") || fs::exists(box.root / "pwned2") || fs::exists(box.root / "leaked"));
  // The after file has no closing NUL, so it is read whole; nul_split would drop its text.
  return {nul_split(read_text(fs::path(out.string() + ".args"))), nul_split(read_text(fs::path(out.string() + ".env"))),
          read_text(fs::path(out.string() + ".after"))};
}

void expect_verbatim(const Ran& ran) {
  EXPECT_EQ(ran.args, (std::vector<std::string>{"--", kHostile}));
  EXPECT_EQ(ran.env, (std::vector<std::string>{kHostile, kSecret, ""})) << "the carrier is emptied for the agent";
  EXPECT_EQ(ran.after, "unset") << "the carrier is removed once the agent ends";
}

TEST(LaunchScript, BashPassesHostileTextVerbatimAndKeepsKeysInCarriers) { expect_verbatim(run_launch("/bin/bash")); }

TEST(LaunchScript, FishLoginShellRunsTheSameScript) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  expect_verbatim(run_launch("/usr/bin/fish"));
}

TEST(LaunchScript, Texts) {
  EXPECT_TRUE(access_variable_names(0, 0).empty());
  EXPECT_EQ(access_variable_names(0, 3),
            (std::vector<std::string>{"__CLOUD_ACCESS_0", "__CLOUD_ACCESS_1", "__CLOUD_ACCESS_2"}));
  auto none = provider_carriers({});
  EXPECT_TRUE(none.carriers.empty() && none.prefix.empty() && none.unset_text.empty());
  // The quote in it's becomes '\'' : close the string, add an escaped quote, open it again. The
  // exec then replaces the launching shell with a login shell once the agent ends.
  EXPECT_EQ(agent_launch_script(false, {{"A", "it's"}}, {}, "claude", "/bin/zsh"),
            "A='it'\\''s' claude; exec '/bin/zsh' -l");
  auto two = provider_carriers({{"K", "v"}, {"B", "u"}});
  // The copies stand before the clearing. Where assignments expand from left to right, the reverse
  // order would hand the agent empty keys.
  EXPECT_EQ(two.prefix, "K=\"$__CLOUD_ACCESS_0\" B=\"$__CLOUD_ACCESS_1\" __CLOUD_ACCESS_0= __CLOUD_ACCESS_1= ");
  EXPECT_EQ(two.unset_text, "unset __CLOUD_ACCESS_0 __CLOUD_ACCESS_1; ");
  // Here exec turns the shell into the agent itself, so no later shell follows and the text has no
  // unset.
  EXPECT_EQ(agent_launch_command(false, {{"A", "1"}}, two.renames, "claude -p", "/bin/bash"),
            (std::vector<std::string>{"/bin/bash", "-l", "-c",
                                      "A='1' K=\"$__CLOUD_ACCESS_0\" B=\"$__CLOUD_ACCESS_1\" __CLOUD_ACCESS_0= "
                                      "__CLOUD_ACCESS_1= exec claude -p"}));
  // PowerShell: no variables, no frame; values quoted with the typographic
  // quote doubled; the carriers removed afterwards.
  EXPECT_EQ(agent_launch_script(true, {}, {}, "claude", "pwsh"), "claude");
  // The bytes E2 80 99 are U+2019, which PowerShell also accepts as a single quote, so one left
  // undoubled would end the string early.
  EXPECT_EQ(powershell_quote("it\xE2\x80\x99s 'x'"), "'it\xE2\x80\x99\xE2\x80\x99s ''x'''");
  // The carrier is already removed before cmd runs and named again in finally, hence -ErrorAction
  // Ignore.
  EXPECT_EQ(agent_launch_script(true, {{"A", "v"}}, {{"K", "__CLOUD_ACCESS_0"}}, "cmd", "pwsh"),
            "try {\n$env:A='v'; $env:K=$env:__CLOUD_ACCESS_0; Remove-Item Env:__CLOUD_ACCESS_0; cmd\n} finally { "
            "Remove-Item Env:A, Env:K, Env:__CLOUD_ACCESS_0 -ErrorAction Ignore }");
  auto encoded = agent_launch_command(true, {}, {}, "ab", "pwsh");
  // In UTF-16LE "ab" is the bytes 61 00 62 00, whose Base64 is YQBiAA==.
  EXPECT_EQ(encoded.back(), "YQBiAA==");
  EXPECT_TRUE(is_powershell("/usr/bin/pwsh") && is_powershell("C:\\x\\PowerShell.exe") && !is_powershell("/bin/sh"));
  // Inside fish single quotes a backslash still escapes, so both the backslash and the quote need
  // one, unlike in the POSIX form above.
  EXPECT_EQ(fish_quote("a\\b'c"), "'a\\\\b\\'c'");
}

// The file gets the user's default mode: the arguments carry no provider
// values.
TEST(LaunchScript, ArgumentsFileIsNewWithTheDefaultMode) {
  Sandbox box;
  // The slash, the space and the é are dropped from the session id, so it cannot add a folder to
  // the path.
  EXPECT_EQ(cloud_args_file_name("ab/c-1 é", 42, 7), "cloud-claude-abc-1-42-7.args");
  // The umask belongs to the whole process: it is fixed so the expected mode is 0666 less 022, or
  // 0644, and put back before the first assertion that could leave the test.
  const mode_t umask_before = ::umask(022);
  auto path = write_cloud_args_file(box.root, "s-1", "--session-id x -- 'hi'");
  ::umask(umask_before);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(*path), "--session-id x -- 'hi'");
  EXPECT_EQ(mode_of(*path) & 0777, 0644u);
  EXPECT_NE(powershell_agent_launch(path->string()).find("Remove-Item -LiteralPath '" + path->string() + "'"),
            std::string::npos);
}

// A folder the file cannot be made in: the system's words, with its code.
TEST(LaunchScript, AnArgumentsFileTheSystemRefusesCarriesItsCode) {
  Sandbox box;
  struct Case {
    std::filesystem::path folder;
    Failure failure;
  };
  // The missing folder is tried on each run; the permission case joins only when
  // folder_not_writable yields a folder.
  std::vector<Case> cases = {{folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = folder_not_writable(box))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    auto path = write_cloud_args_file(c.folder, "s-1", "--session-id x");
    ASSERT_FALSE(path) << c.folder;
    EXPECT_EQ(path.error(), c.failure) << c.folder;
  }
}

}  // namespace
}  // namespace ondrel::testing
