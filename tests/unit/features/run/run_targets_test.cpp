// What a project folder can run: package.json scripts, cargo, make, just.
#include "features/run/run_targets.hpp"

#include <gtest/gtest.h>

#include "app_api/app_state.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Reduces targets to their commands, in order, for tests where kind, name and source do not
// matter.
std::vector<std::string> commands_of(const std::vector<RunTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.command);
  return out;
}

TEST(RunTargets, ShellWords) {
  // Words made of these plain characters stay bare, so common commands remain readable. Anything
  // else is put in single quotes, where the shell expands nothing; an inner quote closes, is
  // escaped and reopens. The empty word needs quotes or it would vanish from the command.
  EXPECT_EQ(run_shell_word("build:prod"), "build:prod");
  EXPECT_EQ(run_shell_word("a=b,c@d+e/f.g_h-i"), "a=b,c@d+e/f.g_h-i");
  EXPECT_EQ(run_shell_word("a'b"), "'a'\\''b'");
  EXPECT_EQ(run_shell_word(""), "''");
  EXPECT_EQ(run_shell_word("$(rm -rf ~)"), "'$(rm -rf ~)'");
  EXPECT_EQ(run_shell_word("caf\u00e9"), "'caf\u00e9'");
}

TEST(RunTargets, MakeTargets) {
  // Assignments, pattern rules, comments, recipe lines, names with a leading dot and names with a
  // variable are passed over. "build test: all" yields two targets, and the carriage return after
  // the first rule does no harm.
  const char* makefile =
      "all: build\r\n"
      "\tcc -o x x.c\n"
      ".PHONY: all\n"
      "VAR := x\n"
      "OTHER ::= y\n"
      "X = a:b\n"
      "%.o: %.c\n"
      "# comment: no\n"
      "build test: all\n"
      "dir/sub-target_1.x:\n"
      "$(OUT): x\n";
  EXPECT_EQ(make_targets(makefile), (std::vector<std::string>{"all", "build", "test", "dir/sub-target_1.x"}));
  // Seventy rules go in and sixty targets come out, so a huge makefile cannot flood the list.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "t" + std::to_string(i) + ":\n";
  EXPECT_EQ(make_targets(many).size(), 60u);
}

TEST(RunTargets, JustRecipes) {
  // What counts is whether a recipe can be run without arguments: "deploy env" needs one and is
  // left out, while "serve" has a default and "many *args" accepts none. Private recipes, a
  // leading underscore, aliases and assignments are dropped, the "@" is stripped from quiet, and
  // the second build is not listed again.
  const char* justfile =
      "set shell := [\"bash\", \"-c\"]\n"
      "[private]\n"
      "hidden:\n"
      "_helper:\n"
      "deploy env:\n"
      "serve port='8080':\n"
      "\techo serving\n"
      "@quiet:\n"
      "many *args:\n"
      "[private]\n"
      "alias b := build\n"
      "build:\n"
      "greet name=\"a b\" $HOME:\n"
      "version := \"1\"\n"
      "build:\n";
  EXPECT_EQ(just_recipes(justfile), (std::vector<std::string>{"serve", "quiet", "many", "build", "greet"}));
}

TEST(RunTargets, PackageScripts) {
  // prebuild and postbuild are dropped beside build, which runs them itself, but pretend stays, as
  // there is no script called tend. The name that starts with a dash and the value that is not a
  // string are dropped too.
  auto scripts = package_scripts(
      R"({"scripts":{"build":"tsc","prebuild":"x","postbuild":"y","test":"vitest","-x":"z","lint":1,"a'b":"q","pretend":"p"}})",
      "yarn");
  EXPECT_EQ(commands_of(scripts),
            (std::vector<std::string>{"yarn run build", "yarn run test", "yarn run 'a'\\''b'", "yarn run pretend"}));
  EXPECT_TRUE(package_scripts("not json", "npm").empty());
  EXPECT_TRUE(package_scripts(R"({"scripts":[1]})", "npm").empty());
}

// Lists the targets of one project folder through the real host file service; a failed listing is
// recorded and gives an empty list.
struct RunFolder : ::testing::Test {
  testing::Sandbox sandbox;
  fs::path p = sandbox.root / "proj";
  std::vector<RunTarget> list() {
    HostFileService host_files;
    auto r = list_run_targets(host_files, p.string(), std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<RunTarget>{};
  }
};

TEST_F(RunFolder, EveryKindInOrder) {
  write_text(p / "package.json", R"({"scripts":{"test":"vitest","build":"vite build"}})");
  // With both lock files present pnpm wins over yarn.
  write_text(p / "pnpm-lock.yaml", "");
  write_text(p / "yarn.lock", "");
  write_text(p / "Cargo.toml", "[package]\n");
  write_text(p / "core/Cargo.toml", "[package]\n");  // ignored: the root is a package
  // Only one makefile is used: the lower-case one goes first, as in make itself, so check must not
  // appear.
  write_text(p / "Makefile", "check:\n");
  write_text(p / "makefile", "first:\n");
  write_text(p / "justfile", "fmt:\n");
  auto targets = list();
  // Kinds come in a fixed order, and scripts keep the order of package.json: test stands before
  // build.
  std::vector<RunTarget> want{{"npm", "test", "pnpm run test", "package.json"},
                              {"npm", "build", "pnpm run build", "package.json"},
                              {"cargo", "test", "cargo test", "Cargo.toml"},
                              {"make", "first", "make first", "makefile"},
                              {"just", "fmt", "just fmt", "justfile"}};
  EXPECT_EQ(targets, want);
  auto json = run_target_json(targets[0]);
  EXPECT_EQ(json.dump(), R"({"kind":"npm","name":"test","command":"pnpm run test","source":"package.json"})");
}

TEST_F(RunFolder, CargoPackagesOneFolderDown) {
  // Without a manifest at the root, folders one level down are looked at. Hidden, dependency and
  // output folders are skipped, which leaves core and "my app", the latter quoted in its command.
  for (const char* d : {"core", ".hidden", "target", "node_modules", "dist", "build", "my app"})
    write_text(p / d / "Cargo.toml", "[package]\n");
  fs::create_directories(p / "docs");
  auto targets = list();
  std::vector<RunTarget> want{{"cargo", "test (core)", "cargo test --manifest-path core/Cargo.toml", "core/Cargo.toml"},
                              {"cargo", "test (my app)", "cargo test --manifest-path 'my app/Cargo.toml'",
                               "my app/Cargo.toml"}};
  EXPECT_EQ(targets, want);
}

TEST_F(RunFolder, UnreadableFilesGiveNothingAndNoError) {
  // About 600 KiB of valid JSON: the size alone keeps it from being read.
  write_text(p / "package.json", "{\"scripts\":{\"x\":\"" + std::string(600 * 1024, 'a') + "\"}}");
  // Invalid UTF-8 discards the whole justfile, whereas the control character in the makefile below
  // costs just its own line and ok survives.
  write_text(p / "justfile", "bad\xff:\n");
  write_text(p / "GNUmakefile", "ok:\nname\x01:\n");
  EXPECT_EQ(commands_of(list()), (std::vector<std::string>{"make ok"}));

  fs::remove_all(p);
  fs::create_directories(p);
  EXPECT_TRUE(list().empty());
}

TEST(RunTargetsCommand, AnswersTheListOrRefuses) {
  HostFileService host_files;
  testing::Sandbox sandbox;
  write_text(sandbox.root / "w/package.json", R"({"scripts":{"t":"x"}})");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "run"));
  // The command takes its file service from the dispatcher, so it has to be handed over before the
  // call.
  testing::hand_host_files(d, host_files);
  auto ok = testing::call_command(d, "run_targets", Json{{"cwd", (sandbox.root / "w").string()}, {"host", "local"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  // No lock file is present, so npm is the runner.
  EXPECT_EQ(ok.value()[0]["command"], "npm run t");
  // A host that begins with a dash could be taken by ssh as an option; it is refused by name.
  auto bad = testing::call_command(d, "run_targets", Json{{"cwd", "/"}, {"host", "-oProxyCommand=x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid host");
  // A missing folder is an error, unlike the empty one above, which gives an empty list.
  auto missing = testing::call_command(d, "run_targets", Json{{"cwd", (sandbox.root / "none").string()}});
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace ondrel
