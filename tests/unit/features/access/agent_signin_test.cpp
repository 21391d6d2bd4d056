#include "features/access/agent_signin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/login_env.hpp"
#include "features/desktop/open_links.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

std::filesystem::path script(const Sandbox& box, const std::string& rel, const std::string& body) {
  auto p = box.write(rel, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

AgentProbeEnv env_in(const Sandbox& box, std::map<std::string, std::string> programs,
                     std::map<std::string, std::string> login = {}) {
  AgentProbeEnv env;
  env.home = box.path("home");
  login.try_emplace("PATH", "/usr/bin:/bin");
  env.login = std::make_shared<const std::map<std::string, std::string>>(std::move(login));
  env.version_limit = env.status_limit = std::chrono::seconds(60);
  env.find_program = [programs](const std::string& name) -> std::optional<std::string> {
    auto it = programs.find(name);
    if (it == programs.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

TEST(AgentSignIn, VersionInOutput) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tool v2.0.14 (3)", "2.0.14"},
      {"version 1.2", "1.2"},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3.x", "1.2.3.x"},
      {"2024", std::nullopt},
      {"2.1.349 (Claude Code)", "2.1.349"},
      {"codex-cli,0.46.0", "0.46.0"},
      {"tool\xe2\x80\x83vv3.4\n", "3.4"},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(version_in_output(out), want) << out;
}

TEST(AgentSignIn, CredentialFiles) {
  Sandbox box;
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"token":null})", false},
      {R"("")", false},
      {R"({"a":["  ",{}]})", false},
      {"7", true},
      {R"({"a":{"b":"x"}})", true},
      {"# only\n\n  # c\n", false},
      {"KEY=1\n", true},
      {"false", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(credentials_file_signed_in(box.write("c", text)), want) << text;
  EXPECT_FALSE(credentials_file_signed_in(box.path("missing")));
}

TEST(AgentSignIn, ProbeReadsVersionKeysCredentialsAndCoverage) {
  Sandbox box;
  auto codex = script(box, "bin/codex", "echo 'codex-cli 0.46.0'\n");
  auto gemini = script(box, "bin/gemini", "exit 3\n");
  box.write("home/.codex/config.toml", "[mcp_servers.ondrel]\ncommand = \"ondrel\"\n");
  // Not text: read as not mentioning the companion.
  box.write("home/.gemini/settings.json", "{\"mcpServers\":{\"ondrel\":{}}} \xff");
  box.write("home/.gemini/oauth_creds.json", R"({"refresh_token":"r"})");
  auto env = env_in(box, {{"codex", codex.string()}, {"gemini", gemini.string()}},
                    {{"CODEX_API_KEY", "k"}, {"OPENAI_API_KEY", ""}});

  auto row = probe_agent(*agent_program("codex"), env);
  EXPECT_TRUE(row.installed);
  EXPECT_EQ(row.binary, codex.string());
  EXPECT_EQ(row.version, "0.46.0");
  EXPECT_EQ(row.sign_in.state, "signed_in");
  EXPECT_EQ(row.sign_in.evidence, "api_key_env");
  EXPECT_EQ(row.sign_in.api_key_env, (std::vector<std::string>{"CODEX_API_KEY"}));
  EXPECT_EQ(row.ondrel.mcp, "configured");

  auto g = probe_agent(*agent_program("gemini"), env);
  EXPECT_FALSE(g.version);
  EXPECT_EQ(g.sign_in.state, "signed_in");
  EXPECT_EQ(g.sign_in.evidence, "credentials_file");
  EXPECT_EQ(g.ondrel.mcp, "missing");

  auto cline = probe_agent(*agent_program("cline"), env);
  EXPECT_FALSE(cline.installed);
  EXPECT_FALSE(cline.binary);
  EXPECT_EQ(cline.sign_in.state, "unknown");
  EXPECT_FALSE(cline.ondrel.mcp);
}

// The files are looked for under HOME as it is set: only an unset HOME
// gives "/", and an empty one leaves the paths relative.
TEST(AgentSignIn, LiveProbeHomeIsHomeAsSet) {
  Sandbox box;
  box.write("no-login", "#!/bin/sh\nexit 1\n");
  ::chmod(box.path("no-login").c_str(), 0755);
  box.set_env("SHELL", box.path("no-login").string());
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/"}, {"", ""}, {"/home/u", "/home/u"}};
  for (const auto& [home, want] : cases) {
    box.set_env("HOME", home);
    reset_login_env_cache();
    EXPECT_EQ(live_probe_env().home, std::filesystem::path(want)) << home.value_or("(unset)");
  }
  reset_login_env_cache();
}

TEST(AgentSignIn, CompanionListOrLocalProbe) {
  Sandbox box;
  box.write("home/.claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  auto env = env_in(box, {});
  auto empty = agents_from_companion(std::string(R"({"kind":"agents.list","agents":[]})"), env);
  EXPECT_FALSE(empty.provisional);
  EXPECT_TRUE(empty.agents.empty());

  auto listed = agents_from_companion(
      std::string(
          R"({"kind":"agents.list","agents":[)"
          R"({"id":"claude","name":"Claude Code","installed":true,"sign_in":{"state":"unknown","api_key_env":["X"]},"ondrel":{"hooks":"installed"}},)"
          R"({"id":"codex","name":"Codex CLI","installed":false,"sign_in":{"state":"signed_out"}}]})"),
      env);
  EXPECT_FALSE(listed.provisional);
  ASSERT_EQ(listed.agents.size(), 2u);
  EXPECT_EQ(listed.agents[0].sign_in.state, "signed_in");
  EXPECT_EQ(listed.agents[0].sign_in.evidence, "credentials_file");
  EXPECT_EQ(listed.agents[0].sign_in.api_key_env, (std::vector<std::string>{"X"}));
  EXPECT_EQ(listed.agents[1].sign_in.state, "signed_out");
  EXPECT_EQ(companion_hooks_of("claude"), "installed");
  EXPECT_FALSE(companion_hooks_of("codex"));

  for (std::string bad : {R"({"kind":"agents.lis","agents":[]})",
                          R"({"kind":"agents.list","agents":[{"id":"a","name":"A","installed":"yes"}]})", "nonsense"}) {
    auto probed = agents_from_companion(bad, env);
    EXPECT_TRUE(probed.provisional) << bad;
    ASSERT_EQ(probed.agents.size(), agent_program_catalogue().size());
    EXPECT_EQ(probed.agents[0].id, "claude");
    EXPECT_EQ(probed.agents[0].sign_in.state, "signed_in");
  }
  // A provisional answer leaves the companion's hooks as they were.
  EXPECT_EQ(companion_hooks_of("claude"), "installed");
}

TEST(AgentSignIn, Accounts) {
  EXPECT_EQ(claude_account_of(R"({"loggedIn":true,"email":" ada@example.org ","subscriptionType":"  pro "})"),
            "ada@example.org (Pro)");
  EXPECT_EQ(claude_account_of(R"({"loggedIn":true,"email":"ada@example.org","subscriptionType":"max"})"),
            "ada@example.org (Max)");
  EXPECT_EQ(claude_account_of(R"({"loggedIn":true,"email":"ada@example.org","subscriptionType":" "})"),
            "ada@example.org");
  EXPECT_EQ(claude_account_of(R"({"loggedIn":true,"email":"ada@example.org","subscriptionType":"équipe"})"),
            "ada@example.org (Équipe)");
  EXPECT_FALSE(claude_account_of(R"({"loggedIn":false,"email":"ada@example.org"})"));
  EXPECT_FALSE(claude_account_of(R"({"loggedIn":true,"email":"  "})"));
  EXPECT_FALSE(claude_account_of("not json"));

  EXPECT_EQ(codex_account_of("WARN x\r\n  Logged in using ChatGPT\n"), "your ChatGPT account");
  EXPECT_EQ(codex_account_of("Logged in using an API key\n"), "an OpenAI API key");
  EXPECT_EQ(codex_account_of("Logged in using API key - sk-***\n"), "API key - sk-***");
  EXPECT_FALSE(codex_account_of("Not logged in\n"));

  Sandbox box;
  auto codex = script(box, "bin/codex", "echo 'Logged in using ChatGPT' >&2\nexit 1\n");
  auto env = env_in(box, {{"codex", codex.string()}});
  EXPECT_EQ(agent_account("codex", env), "your ChatGPT account");
  EXPECT_FALSE(agent_account("gemini", env));
  EXPECT_FALSE(agent_account("claude", env));

  // An answer longer than the runner keeps is not read from its first part.
  auto claude = script(box, "bin/claude",
                       "printf '{\"loggedIn\":true,\"email\":\"ada@example.org\"}'\n"
                       "head -c 2000000 /dev/zero | tr '\\0' ' '\n");
  auto long_codex = script(box, "bin/codex-long",
                           "echo 'Logged in using ChatGPT' >&2\n"
                           "head -c 2000000 /dev/zero | tr '\\0' '\\n' >&2\n");
  auto capped = env_in(box, {{"claude", claude.string()}, {"codex", long_codex.string()}});
  EXPECT_FALSE(agent_account("claude", capped));
  EXPECT_FALSE(agent_account("codex", capped));
}

TEST(AgentSignIn, SignInLinks) {
  std::vector<std::string> opened;
  set_desktop_launcher({[&](const process::Command& c) -> std::expected<void, std::string> {
                          opened.push_back(c.args.empty() ? "" : c.args.back());
                          return {};
                        },
                        [](const process::Command&) { return true; }});
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"claude", "https://claude.ai/oauth/authorize?code=true", true},
      {"claude", "https://console.anthropic.com", true},
      {"opencode", "https://auth.openai.com/oauth", true},
      {"claude", "https://claude.ai:8443/oauth", false},
      {"claude", "https://evil@claude.ai/oauth", false},
      {"claude", "HTTPS://claude.ai/oauth", false},
      {"claude", "https://claude.ai/o auth", false},
      {"claude",
       "https://claude.ai/o\xc2\xa0"
       "auth",
       false},
      {"claude", "https://claude.aix/oauth", false},
      {"claude", "http://claude.ai/oauth", false},
      {"gemini", "https://accounts.google.com/o/oauth2", false},
      {"codex", "https://claude.ai/", false},
  };
  for (const auto& [agent, link, ok] : cases) {
    auto r = check_sign_in_link(agent, link);
    EXPECT_EQ(r.has_value(), ok) << agent << " " << link;
    if (!ok) {
      EXPECT_EQ(r.error().sentence, kNotASignInPage);
    }
  }
  reset_desktop_launcher();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://claude.ai/oauth/authorize?code=true",
                                              "https://console.anthropic.com", "https://auth.openai.com/oauth"}));
}

// The real Claude Code, not signed in: its own status says so, and its
// version is read from its output.
TEST(AgentSignIn, RealClaudeCodeNotSignedIn) {
  Sandbox box;
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), "[]");
  AgentProbeEnv env;
  env.home = rig->home();
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> login{
      {"HOME", rig->home().string()}, {"PATH", path ? path : "/usr/bin:/bin"}, {"ANTHROPIC_API_KEY", ""}};
  env.login = std::make_shared<const std::map<std::string, std::string>>(std::move(login));
  env.find_program = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "claude") return rig->claude();
    return std::nullopt;
  };
  // A loaded machine can take longer to start the real program.
  env.version_limit = env.status_limit = std::chrono::seconds(60);
  std::filesystem::remove(rig->home() / ".claude/.credentials.json");
  auto row = probe_agent(*agent_program("claude"), env);
  EXPECT_TRUE(row.installed);
  EXPECT_EQ(row.version, "2.1.349");
  EXPECT_EQ(row.sign_in.state, "signed_out");
  EXPECT_FALSE(row.sign_in.evidence);
  EXPECT_FALSE(agent_account("claude", env));
}

}  // namespace
}  // namespace ondrel::testing
