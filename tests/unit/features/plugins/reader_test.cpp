#include <gtest/gtest.h>

#include <map>

#include "features/plugins/servers.hpp"
#include "features/plugins/view.hpp"
#include "features/roles/roles.hpp"
#include "plugins_home.hpp"
#include "support/hostile_files.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::PluginsHome;

namespace {

void write_every_place(const PluginsHome& h) {
  h.write("home/.claude.json", R"({"mcpServers": {"gh": {"command": "npx", "args": ["-y", "gh-mcp"],
      "env": {"GITHUB_TOKEN": "ghp_literalsecretvalue123", "REF": "${GH_TOKEN}", "VAULT": "op://vault/gh/token"}}},
    "projects": {")" + h.project.string() +
                                   R"(": {"mcpServers": {"loc": {"type": "sse", "url": "https://l.example/sse"}},
      "disabledMcpjsonServers": ["off1", 5]}}})");
  h.write("home/proj/.mcp.json", R"({"mcpServers": {"off1": {"command": "a"}, "on1": {"command": "b"}, "bad": "x"}})");
  h.write("home/.codex/config.toml",
          "# mine\n[mcp_servers.docs]\ncommand = \"docs\"\nenabled = false\n\n[mcp_servers.web]\nurl = \"https://w\"\n"
          "bearer_token_env_var = \"W\"\n\n[mcp_servers.only.env]\nX = \"1\"\n");
  h.write("home/.cursor/mcp.json", R"({"mcpServers": {"cur": {"url": "https://c"}}})");
  h.write("home/proj/.cursor/mcp.json", R"({"mcpServers": {"curp": {"command": "c"}}})");
  h.write("home/.gemini/settings.json", R"({"mcpServers": {"gem": {"url": "https://g"}}})");
  h.write("home/proj/.gemini/settings.json", R"({"mcpServers": {"gemp": {"httpUrl": "https://gp"}}})");
  h.write("home/.qwen/settings.json", R"({"mcpServers": {"qw": {"command": ["uvx", "q"], "args": ["z"]}}})");
  h.write("home/proj/.qwen/settings.json", "  \n");
  h.write("home/.copilot/mcp-config.json",
          R"({"mcpServers": {"cop": {"type": "local", "command": "cp", "tools": ["*"]}}})");
  h.write("home/.claude/plugins/installed_plugins.json", R"({"plugins": {"tools@market": [{"installPath": ")" +
                                                             (h.home / "plug").string() + R"("}], "nopath@m": {}}})");
  h.write("home/.claude/settings.json", R"({"enabledPlugins": {"tools@market": true}})");
  h.write("home/plug/.mcp.json", R"({"fetch": {"command": "fetch"}})");
}

std::map<std::string, const ServerRecord*> by_name(const McpServerView& v) {
  std::map<std::string, const ServerRecord*> out;
  for (const auto& s : v.servers) out[s.agent + "/" + s.scope + "/" + s.name] = &s;
  return out;
}

}  // namespace

TEST(PluginsReader, ReadsEveryPlaceInTableOrderWithLocksAndFlags) {
  PluginsHome h;
  write_every_place(h);
  auto v = read_mcp_servers(h.paths(), h.project, false);
  EXPECT_EQ(v.problems.size(), 0u) << v.problems.dump();
  std::vector<std::string> order;
  for (const auto& s : v.servers) order.push_back(s.agent + "/" + s.scope + "/" + s.name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"claude/user/gh", "claude/local/loc", "claude/project/off1", "claude/project/on1",
                                      "codex/user/docs", "codex/user/web", "codex/user/only", "cursor/user/cur",
                                      "cursor/project/curp", "gemini/user/gem", "gemini/project/gemp", "qwen/user/qw",
                                      "copilot/user/cop", "claude/plugin/plugin:tools:fetch"}));
  auto s = by_name(v);
  EXPECT_FALSE(s["claude/project/off1"]->enabled);
  EXPECT_TRUE(s["claude/project/on1"]->enabled);
  EXPECT_EQ(s["claude/project/on1"]->lock, std::nullopt);
  EXPECT_EQ(s["claude/local/loc"]->spec.transport, "sse");
  EXPECT_FALSE(s["codex/user/docs"]->enabled);
  EXPECT_TRUE(s["codex/user/docs"]->editable);
  EXPECT_EQ(s["codex/user/web"]->spec.headers, (Pairs{{"Authorization", "Bearer ${W}"}}));
  EXPECT_FALSE(s["codex/user/only"]->editable);
  EXPECT_EQ(s["codex/user/only"]->lock, "only is written inline in ~/.codex/config.toml; change it there.");
  EXPECT_EQ(s["cursor/project/curp"]->lock->substr(0, 40), "Cursor has no switch for one person: tur");
  EXPECT_EQ(s["gemini/user/gem"]->spec.transport, "sse");
  EXPECT_EQ(s["gemini/project/gemp"]->spec.transport, "http");
  EXPECT_EQ(s["qwen/user/qw"]->spec.command, "uvx");
  EXPECT_EQ(s["qwen/user/qw"]->spec.args, std::vector<std::string>{"z"});
  EXPECT_EQ(s["claude/plugin/plugin:tools:fetch"]->plugin, "tools@market");
  EXPECT_TRUE(s["claude/plugin/plugin:tools:fetch"]->enabled);
  EXPECT_EQ(s["cursor/user/cur"]->file, "~/.cursor/mcp.json");

  auto none = read_mcp_servers(h.paths(), std::nullopt, false);
  for (const auto& r : none.servers) EXPECT_TRUE(r.scope == "user" || r.scope == "plugin") << r.name;
}

TEST(PluginsReader, BrokenAndUnreadableFilesBecomeProblemsAndLockTheProjectServers) {
  PluginsHome h;
  write_every_place(h);
  h.write("home/.claude.json", "{ not json");
  // Nested deeper than the reader goes, which once ended the application.
  h.write("home/.codex/config.toml",
          "[mcp_servers.a]\nargs = [" + std::string(60000, '[') + std::string(60000, ']') + "]\n");
  std::filesystem::remove(h.home / ".cursor/mcp.json");
  std::filesystem::create_directories(h.home / ".cursor/mcp.json");
  auto v = read_mcp_servers(h.paths(), h.project, false);
  ASSERT_EQ(v.problems.size(), 4u) << v.problems.dump();
  EXPECT_EQ(v.problems[0]["scope"], "user");
  EXPECT_EQ(v.problems[1]["scope"], "local");
  EXPECT_TRUE(v.problems[0]["reason"].get<std::string>().starts_with("~/.claude.json does not read as JSON ("));
  EXPECT_EQ(v.problems[2]["reason"],
            "It does not read as TOML; its servers are not shown and the app does not change it.");
  EXPECT_EQ(v.problems[3]["agent"], "cursor");
  auto s = by_name(v);
  EXPECT_EQ(s["claude/project/on1"]->lock, std::string(kNotOpenedYet));
  // Without a project, the page's "3 settings files do not read".
  EXPECT_EQ(read_mcp_servers(h.paths(), std::nullopt, false).problems.size(), 3u);
}

TEST(PluginsReader, HostileEntriesReadAsUnreadableAtOnce) {
  using namespace ondrel::testing;
  struct Place {
    const char* rel;
    const char* agent;
    size_t limit;
    const char* too_large;
  } places[] = {
      {".gemini/settings.json", "gemini", kSettingsLimit, ": larger than 64 MiB"},
      // A project's own file comes with whatever repository was cloned.
      {"proj/.mcp.json", "claude", kProjectFileLimit, ": larger than 8 MiB"},
  };
  for (const auto& p : places)
    for (Hostile kind : kHostileEntries) {
      PluginsHome h;
      plant_hostile(kind, h.home / p.rel, p.limit);
      auto run = run_bounded([&] {
        auto v = read_mcp_servers(h.paths(), h.project, false);
        return v.problems.size() == 1 && v.problems[0]["agent"] == p.agent &&
               (kind != Hostile::oversize || v.problems[0]["reason"].get<std::string>().ends_with(p.too_large));
      });
      EXPECT_EQ(run, BoundedRun::answered_true) << p.rel << ": " << hostile_name(kind);
    }
}

TEST(PluginsReader, DisabledRecordsListOnlyForTheirFolderAndNotForCodex) {
  PluginsHome h;
  h.write("data/plugins/disabled.json", R"([
    {"key": "k", "agent": "claude", "scope": "user", "cwd": "", "name": "u", "entry": {"command": "x"}},
    {"key": "k", "agent": "claude", "scope": "local", "cwd": "/elsewhere", "name": "other", "entry": {}},
    {"key": "k", "agent": "codex", "scope": "user", "cwd": "", "name": "c", "entry": {}},
    {"key": "k", "agent": "cursor", "scope": "user", "cwd": "", "name": "noentry"}])");
  auto v = read_mcp_servers(h.paths(), h.project, false);
  ASSERT_EQ(v.servers.size(), 1u);
  EXPECT_EQ(v.servers[0].name, "u");
  EXPECT_FALSE(v.servers[0].enabled);
  EXPECT_TRUE(v.servers[0].editable);
}

TEST(PluginsView, AnswersServersSkillsProblemsAgentsWithSecretsMaskedAndPendingHidden) {
  PluginsHome h;
  write_every_place(h);
  h.write("data/plugins/pending.json",
          R"([{"key": "cursor\u001fuser\u001f\u001fcur", "agent": "cursor", "scope": "user", "cwd": "", "name": "cur",
               "due": 99999999999999}])");
  h.write("data/plugins/tests.json", R"([{"key": "claude\u001fuser\u001f\u001fgh", "result": {"ok": true}},
                                         {"key": "claude\u001fuser\u001f\u001fgh", "result": {"ok": false}}])");
  Json view = plugins_view(h.paths(), std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"servers", "skills", "problems", "agents"}));
  const Json& gh = view["servers"][0];
  EXPECT_EQ(gh["name"], "gh");
  EXPECT_EQ(gh["test"], Json({{"ok", true}}));
  EXPECT_EQ(gh["env"][0]["value"], "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(gh["env"][1]["value"], "${GH_TOKEN}");
  EXPECT_EQ(gh["env"][2]["value"], "op://vault/gh/token");
  EXPECT_EQ(gh["env"][2]["reference"], true);
  EXPECT_EQ(view.dump().find("ghp_literal"), std::string::npos);
  for (const auto& s : view["servers"]) EXPECT_NE(s["name"], "cur");
  EXPECT_EQ(view["agents"].size(), 6u);
  for (const auto& a : view["agents"]) EXPECT_EQ(a["scopes"], Json::array({"user"}));
  EXPECT_EQ(view["agents"][1]["present"], true);
  // The command answers the same document, the kept test results untouched.
  auto answer = plugins_view_answer(h.paths(), std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(record_text(*answer), view.dump());
  h.write("home/.claude/skills/notes/SKILL.md", "---\nname: notes\ndescription: Takes notes\n---\n");
  h.write("home/proj/.cursor/mcp.json", "{");
  auto in_project = plugins_view_answer(h.paths(), h.project);
  ASSERT_TRUE(in_project) << in_project.error();
  EXPECT_FALSE(in_project->problems.empty());
  EXPECT_FALSE(in_project->skills.empty());
  EXPECT_EQ(record_text(*in_project), plugins_view(h.paths(), h.project).dump());
}

TEST(PluginsReader, TheRolesToolsServerNamesTheRolesWithTheCloudSetting) {
  PluginsHome h;
  auto roles_server = [&]() -> ServerRecord {
    for (auto& s : read_mcp_servers(h.paths(), std::nullopt, true).servers)
      if (s.agent == "app" && s.scope == "roles") return s;
    ADD_FAILURE() << "no roles server";
    return {};
  };
  RoleRegistry reg = load_roles_registry(h.data);
  for (auto& r : reg.roles) r.cloud = false;
  reg.roles[1].cloud = true;
  reg.roles[0].cloud = true;
  ASSERT_TRUE(save_roles_registry(h.data, reg));
  ServerRecord on = roles_server();
  EXPECT_EQ(on.roles, (std::vector<std::string>{reg.roles[0].id, reg.roles[1].id}));
  EXPECT_TRUE(on.enabled);

  for (auto& r : reg.roles) r.cloud = false;
  ASSERT_TRUE(save_roles_registry(h.data, reg));
  ServerRecord off = roles_server();
  EXPECT_EQ(off.roles, std::vector<std::string>{});
  EXPECT_FALSE(off.enabled);
}
