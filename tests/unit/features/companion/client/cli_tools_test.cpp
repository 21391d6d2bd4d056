// The companion tool's command-line helpers with small scripted tools: the
// environment of its cloud commands, the version line and the runtime flag
// it calls for.
#include "features/companion/client/cli_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using testing::Sandbox;

// A tool that prints its environment and folder, or a version line.
std::string script(Sandbox& box, const std::string& name, const std::string& body) {
  auto p = box.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(CliTools, CloudCommandsGetTheLoginVariablesQuietLogsNoBrowserAndNoEnrolmentToken) {
  Sandbox box;
  box.set_env("ONDREL_CLOUD_ENROLLMENT_TOKEN", "from-the-app");
  std::string tool = script(box, "ondrel", "pwd; env | sort\n");
  auto folder = box.mkdir("work");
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
  EXPECT_EQ(out.find("ENROLLMENT_TOKEN"), std::string::npos) << out;
}

TEST(CliTools, TheRuntimeFlagFollowsTheVersionTheToolPrints) {
  Sandbox box;
  struct Case {
    const char* body;
    std::optional<std::string> line;
    bool accept;
  };
  const Case cases[] = {
      {"echo 'ondrel 3.12.17 (2026-01-02)'", "ondrel 3.12.17 (2026-01-02)", true},
      {"echo 'ondrel 3.12.16'", "ondrel 3.12.16", false},
      {"echo \"ondrel $WANTED\"", "ondrel 4.0.0", true},  // the login variables reach it
      {"echo 'ondrel 3.12.17'; exit 3", std::nullopt, false},
      {"echo 'something else 9.9.9'", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string tool = script(box, "tool" + std::to_string(++n), std::string(c.body) + "\n");
    const std::vector<EnvPair> env{{"WANTED", "4.0.0"}};
    EXPECT_EQ(cli_version_text(tool, env), c.line) << c.body;
    EXPECT_EQ(runtime_accept_args(tool, env),
              c.accept ? std::vector<std::string>{"--accept-runtime"} : std::vector<std::string>{})
        << c.body;
  }
  EXPECT_EQ(cli_version_text((box.root / "missing").string(), {}), std::nullopt);
}

TEST(CliTools, TheProjectRootOfAToolRunIsTheRepositorysMainWorkTree) {
  Sandbox box;
  auto repo = box.mkdir("repo");
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q && mkdir -p '" + repo.string() + "/sub'").c_str()), 0);
  EXPECT_EQ(cli_project_root((repo / "sub").string()), repo.string());
  auto plain = box.mkdir("plain");
  EXPECT_EQ(cli_project_root(plain.string()), plain.string());
  EXPECT_EQ(cli_project_root((box.root / "missing").string()), std::nullopt);
  EXPECT_EQ(cli_project_root(""), std::nullopt);
}

}  // namespace
}  // namespace ondrel
