// The companion tool's command-line helpers with small scripted tools: the
// environment of its cloud commands, the version line and the runtime flag
// it calls for.
#include "features/companion/client/cli_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using testing::Sandbox;

// A tool that prints its environment and folder, or a version line.
std::string script(Sandbox& box, const std::string& name, const std::string& body) {
  // The first line names the shell that runs the file, which can be started by its path once the
  // mode below makes it executable.
  auto p = box.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(CliTools, CloudCommandsGetTheLoginVariablesQuietLogsNoBrowserAndNoEnrolmentToken) {
  Sandbox box;
  // The token is set here in the application's own environment and again among the login variables
  // below, so both ways into the child are covered.
  box.set_env("ONDREL_CLOUD_ENROLLMENT_TOKEN", "from-the-app");
  std::string tool = script(box, "ondrel", "pwd; env | sort\n");
  auto folder = box.mkdir("work");
  // The fixed settings win over the login variables: NO_COLOR goes in as 0 and must come out as 1.
  process::Command cmd = ondrel_cli_child_env(
      tool, {"cloud", "status"}, folder.string(),
      {{"LOGIN_ONLY", "yes"}, {"ONDREL_CLOUD_ENROLLMENT_TOKEN", "from-the-login"}, {"NO_COLOR", "0"}});
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"cloud", "status"}));
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(20)});
  ASSERT_TRUE(r && r->success());
  const std::string& out = r->out;
  EXPECT_TRUE(out.starts_with(folder.string() + "\n")) << out;
  for (const char* line :
       {"LOGIN_ONLY=yes\n", "NO_COLOR=1\n", "ONDREL_LOG=error\n", "RUST_LOG=error\n", "ONDREL_NO_BROWSER=1\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // The search is for the end of the name, so the token is caught whichever of the two values it
  // would carry.
  EXPECT_EQ(out.find("ENROLLMENT_TOKEN"), std::string::npos) << out;
}

TEST(CliTools, TheRuntimeFlagFollowsTheVersionTheToolPrints) {
  Sandbox box;
  struct Case {
    const char* body;
    std::optional<std::string> line;
    bool accept;
  };
  // 3.12.17 gets the flag and 3.12.16 does not. A good version line from a tool that exits with 3
  // is not believed, and a line that does not name ondrel gives no version even though its number
  // is higher.
  const Case cases[] = {
      {"echo 'ondrel 3.12.17 (2026-01-02)'", "ondrel 3.12.17 (2026-01-02)", true},
      {"echo 'ondrel 3.12.16'", "ondrel 3.12.16", false},
      {"echo \"ondrel $WANTED\"", "ondrel 4.0.0", true},  // the login variables reach it
      {"echo 'ondrel 3.12.17'; exit 3", std::nullopt, false},
      {"echo 'something else 9.9.9'", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a tool at a path of its own, so no answer tied to a path can carry over from
    // the case before.
    std::string tool = script(box, "tool" + std::to_string(++n), std::string(c.body) + "\n");
    const std::vector<EnvPair> env{{"WANTED", "4.0.0"}};
    EXPECT_EQ(cli_version_text(tool, env), c.line) << c.body;
    EXPECT_EQ(runtime_accept_args(tool, env),
              c.accept ? std::vector<std::string>{"--accept-runtime"} : std::vector<std::string>{})
        << c.body;
  }
  EXPECT_EQ(cli_version_text((box.root / "missing").string(), {}), std::nullopt);
}

// A main checkout "app" with a linked worktree kept in "app-wt/task-12".
std::filesystem::path linked_worktree(Sandbox& box) {
  auto app = box.mkdir("src/app");
  box.mkdir("src/app/.git/worktrees/task-12");
  // The worktree's .git file leads to this folder, and "../.." from here is src/app/.git, which
  // lies in the main checkout. Both links are needed to get from task-12 back to app.
  box.write("src/app/.git/worktrees/task-12/commondir", "../..\n");
  box.write("src/app-wt/task-12/.git", "gitdir: " + (app / ".git/worktrees/task-12").string() + "\n");
  return app;
}

TEST(CliTools, TheProjectRootOfAToolRunIsTheSessionsProjectRoot) {
  Sandbox box;
  // The home folder is moved into the sandbox so that its refusal as a project root can be checked
  // on a folder the test made.
  box.set_env("HOME", box.mkdir("home").string());
  auto app = linked_worktree(box);
  auto sub = box.mkdir("src/app/sub");
  const std::filesystem::path canon_app = std::filesystem::canonical(app);
  EXPECT_EQ(cli_project_root(box.path("src/app-wt/task-12").string()), canon_app.string());
  // A plain subfolder stays its own root: only the linked worktree is led to another folder.
  EXPECT_EQ(cli_project_root(sub.string()), std::filesystem::canonical(sub).string());
  // Folders that are never a project root get none.
  EXPECT_EQ(cli_project_root(box.path("home").string()), std::nullopt);
  EXPECT_EQ(cli_project_root("/tmp"), std::nullopt);
  EXPECT_EQ(cli_project_root((box.root / "missing").string()), std::nullopt);
  EXPECT_EQ(cli_project_root(""), std::nullopt);
}

TEST(CliTools, APipedRunStartsInTheMainCheckoutOrWithoutAProjectRoot) {
  Sandbox box;
  box.set_env("HOME", box.mkdir("home").string());
  // This value must not reach the tool: the run in the worktree replaces it and the run at home
  // removes it.
  box.set_env("ONDREL_PROJECT_ROOT", "/inherited");
  auto app = linked_worktree(box);
  // The shell prints "unset" only when the variable does not exist; an empty one would print
  // nothing after "root=".
  std::string tool = script(box, "tool", "pwd; echo \"root=${ONDREL_PROJECT_ROOT-unset}\"\n");
  const std::string canon_app = std::filesystem::canonical(app).string();

  // The run is asked for in the worktree, yet both the working folder and the variable name the
  // main checkout.
  auto in_worktree = run_ondrel_cli_piped(process::Command::argv(tool, {}), box.path("src/app-wt/task-12").string(),
                                          std::nullopt, std::chrono::seconds(5));
  ASSERT_TRUE(in_worktree) << in_worktree.error();
  EXPECT_EQ(in_worktree->stdout_bytes, canon_app + "\nroot=" + canon_app + "\n");

  const std::string home = std::filesystem::canonical(box.path("home")).string();
  auto at_home = run_ondrel_cli_piped(process::Command::argv(tool, {}), home, std::nullopt, std::chrono::seconds(5));
  ASSERT_TRUE(at_home) << at_home.error();
  // Home is a valid place to start but not a project root, so the tool runs there without the
  // variable.
  EXPECT_EQ(at_home->stdout_bytes, home + "\nroot=unset\n");
  // No folder at all is nowhere to start: the tool does not run elsewhere.
  EXPECT_FALSE(run_ondrel_cli_piped(process::Command::argv(tool, {}), "", std::nullopt, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ondrel
