#include "features/attach/hook_set.hpp"

#include <gtest/gtest.h>

#include "features/attach/session_mcp.hpp"

using namespace ondrel;

namespace {

using HookMap = std::map<std::string, std::set<std::string>>;

std::vector<std::string> labels(const HookList& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(hook_entry_label(p));
  return out;
}

const std::vector<std::string> kFullSet = {
    "PostCompact (govern)",
    "PostToolUse "
    "Read|Bash|Grep|Edit|Write|MultiEdit|NotebookEdit|REPL|Poll|mcp__ondrel__ctx_read (govern)",
    "PostToolUse SendMessage (observe)",
    "PreCompact (govern)",
    "PreToolUse Bash|Read|Grep|Glob (rewrite-enforce)",
    "PreToolUse Write|Edit|MultiEdit|NotebookEdit (write-guard)",
    "SessionEnd (observe)",
    "SessionStart (govern)",
};

}  // namespace

TEST(HookSet, GovernorPairsPointAtTheCompanion) {
  auto pairs = governor_hook_pairs("/usr/bin/ondrel");
  EXPECT_EQ(labels(pairs), kFullSet);
  EXPECT_EQ(
      governor_hook_pairs("/opt/my tools/ondrel")[0].group.dump(),
      R"({"hooks":[{"command":"'/opt/my tools/ondrel' hook govern","timeout":5,"type":"command"}],"matcher":".*"})");
  EXPECT_EQ(pairs[4].group["hooks"][0].dump(),
            R"({"command":"/usr/bin/ondrel hook rewrite-enforce","onFailure":"continue","type":"command"})");
  EXPECT_EQ(keep_observe_and_enforce_entries(pairs).size(), 3u);
}

TEST(HookSet, CompanionCommandsAreKnownByTheWordBeforeTheFirstHook) {
  struct Case {
    const char* command;
    std::optional<std::string> sub;
  } cases[] = {
      {"/usr/local/bin/ondrel hook govern", "hook govern"},
      {"C:\\Tools\\ondrel.exe hook observe", "hook observe"},
      {"ondrel-beta hook govern", std::nullopt},
      {"ondrel hooking", std::nullopt},
      // What comes before the first " hook " is compared as it stands: a
      // quoted program ends in a quote, and a quoted word in front of the
      // companion is only part of its path.
      {"'/opt/my tools/ondrel' hook govern", std::nullopt},
      {"'/usr/bin/env' /usr/local/bin/ondrel hook observe", "hook observe"},
  };
  for (const auto& c : cases) EXPECT_EQ(companion_hook_subcommand(c.command), c.sub) << c.command;
}

TEST(HookSet, ShellWord) {
  EXPECT_EQ(shell_word("/usr/local/bin/ondrel"), "/usr/local/bin/ondrel");
  EXPECT_EQ(shell_word(""), "");
  EXPECT_EQ(shell_word("/a b/ondrel"), "'/a b/ondrel'");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
}

TEST(HookSet, NarrowingAgainstThePersonsHooks) {
  const auto governor = governor_hook_pairs("ondrel");
  struct Case {
    const char* name;
    HookMap hooks;
    std::vector<std::string> want;  // labels of the changed or missing entries' places
  };
  auto with = [&](std::vector<std::pair<size_t, std::string>> changes, std::vector<size_t> dropped) {
    std::vector<std::string> out;
    for (size_t i = 0; i < kFullSet.size(); ++i) {
      if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
      auto it = std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == i; });
      out.push_back(it != changes.end() ? it->second : kFullSet[i]);
    }
    return out;
  };
  const Case cases[] = {
      {"rewrite covers Bash and Read",
       {{"PreToolUse hook rewrite", {"Bash", "Read"}}},
       with({{4, "PreToolUse Grep|Glob (rewrite-enforce)"}}, {})},
      {"redirect covers every tool", {{"PreToolUse hook redirect", {".*"}}}, with({}, {4})},
      {"read-dedup covers the govern tools",
       {{"PostToolUse hook read-dedup",
         {"Read", "Bash", "Grep", "Edit", "Write", "MultiEdit", "NotebookEdit", "REPL", "Poll"}}},
       with({{1, "PostToolUse mcp__ondrel__ctx_read (govern)"}}, {})},
      {"a partial govern hook leaves an every-tool entry whole",
       {{"SessionStart hook govern", {"Read"}}},
       with({}, {})},
      {"a govern hook without matcher drops it", {{"SessionStart hook govern", {".*"}}}, with({}, {7})},
      {"another event covers nothing", {{"PostToolUse hook rewrite", {".*"}}}, with({}, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(narrow_covered_hook_entries(governor, c.hooks)), c.want) << c.name;
}

TEST(HookSet, MergeAppendsGroupsAndAddsRulesOnce) {
  HookSetAdditions add;
  add.hooks = {rights_hook_pair("ondrel")};
  add.allow_ctx_tools = true;
  add.deny_native_search = true;
  Json once = merge_hooks_and_permissions(Json::object(), add);
  EXPECT_EQ(
      once["hooks"]["PreToolUse"].dump(),
      R"([{"matcher":"Edit|Write|MultiEdit|NotebookEdit|Bash","hooks":[{"type":"command","command":"ondrel hook rights"}]}])");
  EXPECT_EQ(once["permissions"]["allow"].size(), 17u);
  EXPECT_EQ(once["permissions"]["allow"][0], "mcp__ondrel__ctx_read");
  EXPECT_EQ(once["permissions"]["deny"].dump(), R"(["Grep","Glob"])");
  Json twice = merge_hooks_and_permissions(once, add);
  EXPECT_EQ(twice["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(twice["permissions"], once["permissions"]);

  add.allow_server = true;
  EXPECT_EQ(merge_hooks_and_permissions(Json::object(), add)["permissions"]["allow"].back(), "mcp__ondrel");

  // Odd shapes are kept; what can be merged still is.
  Json odd = merge_hooks_and_permissions(Json::parse(R"({"hooks":"x","permissions":{"allow":"y"}})"), add);
  EXPECT_EQ(odd["hooks"], "x");
  EXPECT_EQ(odd["permissions"]["allow"], "y");
  EXPECT_EQ(odd["permissions"]["deny"].dump(), R"(["Grep","Glob"])");
  Json listed = merge_hooks_and_permissions(Json::parse(R"({"permissions":[]})"), add);
  EXPECT_EQ(listed["permissions"], Json::array());
  EXPECT_EQ(listed["hooks"]["PreToolUse"].size(), 1u);

  HookSetAdditions server_only;
  server_only.allow_server = true;
  EXPECT_EQ(merge_hooks_and_permissions(Json::object(), server_only), Json::object());
}

TEST(SessionMcp, EntryAndHeaders) {
  Json entry = session_mcp_config("/opt/my tools/ondrel")["mcpServers"]["ondrel"];
  EXPECT_EQ(entry["command"], "/opt/my tools/ondrel");
  EXPECT_EQ(entry["env"].dump(), R"({"ONDREL_GOVERNOR_ARM":"mcp","ONDREL_RULES_INJECTION":"off"})");
  EXPECT_EQ(
      entry["autoApprove"].dump(),
      R"(["ctx_read","ctx_search","ctx_glob","ctx_tree","ctx_compose","ctx_metrics","ctx_session","ctx_knowledge",)"
      R"("ctx_graph","ctx_outline","ctx_callgraph","ctx_cost","ctx_heatmap","ctx_gain","ctx_expand",)"
      R"("ctx_discover_tools","ctx_radar"])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alwaysLoad", "args", "autoApprove", "env", "command"}));

  EXPECT_EQ(custom_headers_env(true, "x-ondrel-session-id", "s1", "x-team: blue\r\n\n"),
            (EnvPairs{{"ANTHROPIC_CUSTOM_HEADERS", "x-team: blue\nx-ondrel-session-id: s1"}}));
  EXPECT_EQ(custom_headers_env(true, "h", "v", "  \n"), (EnvPairs{{"ANTHROPIC_CUSTOM_HEADERS", "h: v"}}));
  EXPECT_EQ(custom_headers_env(true, "h", "v", "  x-team: blue \r\n"),
            (EnvPairs{{"ANTHROPIC_CUSTOM_HEADERS", "  x-team: blue \nh: v"}}));
  EXPECT_TRUE(custom_headers_env(false, "h", "v", "mine").empty());
  EXPECT_EQ(qualified_tool_names({"ctx_read"}), (std::vector<std::string>{"mcp__ondrel__ctx_read"}));
  EXPECT_TRUE(qualified_tool_names({}).empty());
}
