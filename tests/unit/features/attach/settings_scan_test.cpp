#include "features/attach/settings_scan.hpp"

#include <gtest/gtest.h>

#include "base/login_env.hpp"
#include "features/attach/claude_config.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

TEST(SettingsScan, CompanionHookKindsNeedTheCompanionProgram) {
  struct Case {
    const char* command;
    std::optional<std::string> kind;
  } cases[] = {
      {"/opt/bin/ondrel hook observe", "hook observe"},
      {"  ondrel.exe hook rewrite-enforce  ", "hook rewrite-enforce"},
      {"C:\\tools\\ondrel hook govern --x", "hook govern --x"},
      {"ondrelx hook observe", std::nullopt},
      {"echo ondrel hook observe", std::nullopt},
      {"ondrel hooks", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ondrel_hook_kind(c.command), c.kind) << c.command;
}

TEST(SettingsScan, ScopesCombineInUserProjectLocalOrder) {
  Sandbox sb;
  auto claude = sb.mkdir("claude");
  auto folder = sb.mkdir("proj");
  sb.write("claude/settings.json",
           R"({"env":{"ANTHROPIC_BASE_URL":" https://user "},)"
           R"("hooks":{"PreToolUse":[{"matcher":"Bash | Read","hooks":[{"command":"ondrel hook rewrite"}]},)"
           R"({"hooks":[{"command":"/x/ondrel hook observe"},{"command":5}]}],)"
           R"("Stop":[{"matcher":".*","hooks":[{"command":"ondrel hook observe"}]}]}})");
  sb.write("proj/.claude/settings.json", R"({"env":{"ANTHROPIC_CUSTOM_HEADERS":"X: y"},"hooks":[1]})");
  sb.write("proj/.claude/settings.local.json", R"({"env":{"ANTHROPIC_BASE_URL":"   "}})");
  sb.write("proj/.mcp.json", R"({"mcpServers":{"ondrel":{}}})");
  auto state = sb.write("state.json", R"({"projects":{")" + folder.string() + R"(":{"mcpServers":{"ondrel":{}}}}})");

  auto scan = read_claude_settings_scopes(claude, state, folder);
  EXPECT_EQ(scan.base_url, "https://user");
  EXPECT_TRUE(scan.custom_headers);
  EXPECT_EQ(scan.hooks, (std::map<std::string, std::set<std::string>>{{"PreToolUse hook rewrite", {"Bash", "Read"}},
                                                                      {"PreToolUse hook observe", {".*"}},
                                                                      {"Stop hook observe", {".*"}}}));
  EXPECT_EQ(scan.kinds, (std::set<std::string>{"hook observe", "hook rewrite"}));
  EXPECT_EQ(scan.mcp_scope, "local");

  sb.write("state.json", R"({"mcpServers":{"ondrel":{}}})");
  EXPECT_EQ(read_claude_settings_scopes(claude, state, folder).mcp_scope, "user");
  sb.write("state.json", "{}");
  EXPECT_EQ(read_claude_settings_scopes(claude, state, folder).mcp_scope, "project");
  sb.write("proj/.claude/settings.local.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://local"}})");
  EXPECT_EQ(read_claude_settings_scopes(claude, state, folder).base_url, "https://local");
}

TEST(SettingsScan, ConfigurationFolderComesFromTheEnvironment) {
  Sandbox sb;
  reset_login_env_cache();
  struct Case {
    std::optional<std::string> config_dir, home;
    std::string state_file, folder;
  } cases[] = {
      {std::nullopt, std::nullopt, ".claude.json", ".claude"},
      {std::nullopt, "/h", "/h/.claude.json", "/h/.claude"},
      {"/c", "/h", "/c/.claude.json", "/c"},
      {"", "/h", "/h/.claude.json", "/h/.claude"},
      // The state file needs text; the folder is taken as its bytes stand.
      {"/c\xff", "/h", "/h/.claude.json", "/c\xff"},
      {std::nullopt, "/h\xff", ".claude.json", "/h\xff/.claude"},
  };
  for (const auto& c : cases) {
    sb.set_env("CLAUDE_CONFIG_DIR", c.config_dir);
    sb.set_env("HOME", c.home);
    EXPECT_EQ(claude_json_path(), c.state_file) << c.config_dir.value_or("unset") << " " << c.home.value_or("unset");
    EXPECT_EQ(claude_config_dir(), c.folder) << c.config_dir.value_or("unset") << " " << c.home.value_or("unset");
  }
}

// Claude's state file holds its whole history: a file of many MiB is read.
TEST(SettingsScan, ALargeJsonFileIsReadWhole) {
  Sandbox box;
  Json big{{"history", std::string(9u << 20, 'h')}, {"mcpServers", {{"ondrel", Json::object()}}}};
  auto path = box.write("big.json", big.dump());
  auto read = read_json_file(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->contains("mcpServers"));
}

// A project's own files come with whatever repository was cloned: one over
// the limit is not read, adds nothing and is named in the log.
TEST(SettingsScan, AProjectFileOverTheLimitIsNotRead) {
  struct Case {
    const char* rel;
    const char* text;
    bool (*adds)(const SettingsScan&);
  } cases[] = {
      {"proj/.claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://p"}})",
       [](const SettingsScan& s) { return s.base_url.has_value(); }},
      {"proj/.claude/settings.local.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://l"}})",
       [](const SettingsScan& s) { return s.base_url.has_value(); }},
      {"proj/.mcp.json", R"({"mcpServers":{"ondrel":{}}})",
       [](const SettingsScan& s) { return s.mcp_scope.has_value(); }},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    auto claude = sb.mkdir("claude");
    auto folder = sb.mkdir("proj");
    auto state = sb.write("state.json", "{}");
    auto file = sb.write(c.rel, c.text);
    EXPECT_TRUE(c.adds(read_claude_settings_scopes(claude, state, folder))) << c.rel;
    std::filesystem::resize_file(file, uint64_t{2} << 30);  // sparse
    auto run = run_bounded([&] { return !c.adds(read_claude_settings_scopes(claude, state, folder)); });
    EXPECT_EQ(run, BoundedRun::answered_true) << c.rel << ": " << bounded_run_name(run);
    ::testing::internal::CaptureStderr();
    read_claude_settings_scopes(claude, state, folder);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(file.string() + ": larger than 8 MiB"), std::string::npos)
        << c.rel;
  }
}

TEST(SettingsScan, HostScanFromTexts) {
  const std::string folder = "/srv/app";
  struct Case {
    const char* name;
    std::optional<std::string> claude_json, mcp_json;
    std::optional<std::string> scope;
  } cases[] = {
      {"user servers", R"({"mcpServers":{"ondrel":{}}})", R"({"mcpServers":{"ondrel":{}}})", "user"},
      {"this project's servers", R"({"projects":{"/srv/app":{"mcpServers":{"ondrel":{}}}}})", std::nullopt, "local"},
      {"another project's servers", R"({"projects":{"/srv/other":{"mcpServers":{"ondrel":{}}}}})", std::nullopt,
       std::nullopt},
      {"a .claude.json that is an array", "[1]", R"({"mcpServers":{"ondrel":{}}})", "project"},
      // Not of the shape of Claude's state file: no server names at all.
      {"projects that are no object", R"({"mcpServers":{"ondrel":{}},"projects":[]})", std::nullopt, std::nullopt},
      {"servers that are no object", R"({"mcpServers":{"ondrel":{}},"projects":{"/srv/app":{"mcpServers":[]}}})",
       std::nullopt, std::nullopt},
      {"texts that are not JSON", "{", "{", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_agent_settings_hooks(std::nullopt, std::nullopt, std::nullopt, c.claude_json, c.mcp_json, folder)
                  .mcp_scope,
              c.scope)
        << c.name;
  auto scan = check_agent_settings_hooks(
      std::nullopt, std::nullopt, Json::parse(R"({"hooks":{"Stop":[{"hooks":[{"command":"ondrel hook observe"}]}]}})"),
      std::nullopt, std::nullopt, folder);
  EXPECT_EQ(scan.kinds, (std::set<std::string>{"hook observe"}));
}
