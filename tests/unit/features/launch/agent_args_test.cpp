#include "features/launch/agent_args.hpp"

#include <gtest/gtest.h>

#include "features/launch/claude_launch.hpp"
#include "features/roles/roles.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using Words = std::vector<std::string>;

TEST(AgentArgs, ModelEffortAndPermissionWords) {
  EXPECT_EQ(claude_launch_args("claude-opus-4[1m]:x", "high"),
            (Words{"--model", "claude-opus-4[1m]:x", "--effort", "high"}));
  EXPECT_EQ(claude_launch_args("two words", "High"), Words{});
  EXPECT_EQ(claude_launch_args(std::string(65, 'm'), std::nullopt), Words{});
  EXPECT_EQ(permission_mode_args("plan"), Words{});
  EXPECT_EQ(permission_mode_args("default"), (Words{"--permission-mode", "default"}));

  Role role;
  role.model = "sonnet";
  role.effort = "low";
  role.permission = "acceptEdits";
  role.allow = {"Read", "Bash(git:*)", "a,b", "   "};
  EXPECT_EQ(worker_cli_args(role, "bad model", "High", "plan", "brief"),
            (Words{"--model", "sonnet", "--effort", "low", "--permission-mode", "acceptEdits", "--allowedTools",
                   "Read,Bash(git:*)", "--append-system-prompt", "brief"}));
  role.permission = "plan";
  role.allow = {" "};
  role.deny = {"Write"};
  EXPECT_EQ(worker_cli_args(role, "opus", std::nullopt, "default", "b"),
            (Words{"--model", "opus", "--effort", "low", "--permission-mode", "default", "--allowedTools", "",
                   "--disallowedTools", "Write", "--append-system-prompt", "b"}));
  // The role's rules for tools this Claude Code does not know are left out.
  role.deny = {"MultiEdit", "Write", "MultiEdit(src/**)", "Bash(rm:*)"};
  EXPECT_EQ(worker_cli_args(role, "opus", std::nullopt, "default", "b", {"MultiEdit"}),
            (Words{"--model", "opus", "--effort", "low", "--permission-mode", "default", "--allowedTools", "",
                   "--disallowedTools", "Write,Bash(rm:*)", "--append-system-prompt", "b"}));
  role.deny = {"MultiEdit"};
  EXPECT_EQ(worker_cli_args(role, "opus", std::nullopt, "default", "b", {"MultiEdit"}),
            (Words{"--model", "opus", "--effort", "low", "--permission-mode", "default", "--allowedTools", "",
                   "--append-system-prompt", "b"}));
  role.permission = "default";
  EXPECT_EQ(session_permission_mode(std::nullopt, role), std::nullopt);
}

TEST(AgentArgs, SystemPromptAdditions) {
  Words none{"--model", "m"};
  append_gateway_prompt_args(none);
  ASSERT_EQ(none.size(), 4u);
  EXPECT_EQ(none[2], "--append-system-prompt");
  EXPECT_NE(joined_args(none).find("schema with Tool Search"), std::string::npos);
  EXPECT_EQ(joined_args({"it's"}), " 'it'\\''s'");

  Words last{"--append-system-prompt"};  // no value after it: a new pair
  append_system_prompt_args(last, "x");
  EXPECT_EQ(last, (Words{"--append-system-prompt", "--append-system-prompt", "x"}));

  Words both{"--append-system-prompt", "brief"};
  append_gateway_prompt_args(both);
  append_system_prompt_args(both, "rules");
  append_system_prompt_args(both, "");
  EXPECT_EQ(both[1], std::string("brief\n\n") + kGatewayPrompt + "\n\nrules");

  {
    // The default is built in: the environment does not change it.
    Sandbox env;
    env.set_env("ONDREL_BUILD_HOST", "elsewhere");
    EXPECT_NE(host_pool_note("   ").find("not on build."), std::string::npos);
  }
  EXPECT_NE(host_pool_note(" mini ").find("belong on mini;"), std::string::npos);
}

TEST(AgentArgs, LineWithAndWithoutARole) {
  Sandbox box;
  AgentArgsRequest plain;
  plain.data_dir = box.root;
  plain.model = "opus";
  EXPECT_EQ(agent_args_line(plain), " '--model' 'opus'");
  plain.role = "no-such-role";
  plain.permission = "auto";
  EXPECT_EQ(agent_args_line(plain), " '--model' 'opus' '--permission-mode' 'auto'");

  AgentArgsRequest worker = plain;
  worker.role = "reviewer";  // the built-in code_reviewer by its earlier id
  worker.build_host = "mini";
  worker.task = 42;
  auto line = agent_args_line(worker);
  EXPECT_NE(line.find("'--append-system-prompt'"), std::string::npos) << line;
  EXPECT_NE(line.find("belong on mini;"), std::string::npos) << line;
  EXPECT_NE(line.find("42"), std::string::npos) << "the task brief replaces the plain one: " << line;

  // The ops role's example build computer is the setting's, whatever build
  // computer the session itself is given.
  AgentArgsRequest ops = plain;
  ops.role = "ops";
  for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>("mini")}) {
    ops.build_host = host;
    for (const std::optional<uint64_t>& task : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
      ops.task = task;
      const std::string words = agent_args_line(ops);
      EXPECT_NE(words.find("run heavy builds where the project says, watch disk"), std::string::npos) << words;
      EXPECT_EQ(words.find("(e.g. on"), std::string::npos) << words;
    }
  }
}

// Under PowerShell the words follow Windows' rules: Claude Code's own
// argument parsing takes them back whole.
TEST(AgentArgs, PowerShellWordsAreQuotedForWindows) {
  Sandbox box;
  AgentArgsRequest plain;
  plain.data_dir = box.root;
  plain.model = "opus";
  plain.system_prompt = "say \"hi\" now";
  plain.windows = true;
  EXPECT_EQ(agent_args_line(plain), " --model opus --append-system-prompt \"say \\\"hi\\\" now\"");

  ClaudeCommand c;
  c.claude_session_id = "s1";
  c.settings_path = "/tmp/claude hooks.json";
  c.first_message = "fix the bug";
  c.windows = true;
  EXPECT_EQ(claude_command_line(c), "claude --session-id s1 --settings \"/tmp/claude hooks.json\" -- \"fix the bug\"");
  c.windows = false;
  EXPECT_EQ(claude_command_line(c), "claude --session-id s1 --settings '/tmp/claude hooks.json' -- 'fix the bug'");
}

TEST(AgentArgs, TerminalAgentsOnHosts) {
  struct Case {
    const char* tui;
    std::optional<std::string> prompt;
    bool resume;
    const char* start;
  };
  const Case cases[] = {
      {"codex", "fix it", false, "codex -- 'fix it'; exec bash -l"},
      {"codex", "  fix it\n", false, "codex -- '  fix it\n'; exec bash -l"},
      {"cursor", "go", false, "cursor-agent -- 'go '; exec bash -l"},
      {"cursor", "go on", false, "cursor-agent -- 'go on'; exec bash -l"},
      {"cursor", " word", false, "cursor-agent -- ' word'; exec bash -l"},
      {"aider", "it's", false, "aider --message='it'\\''s'; aider --restore-chat-history; exec bash -l"},
      {"aider", "   ", false, "aider; exec bash -l"},
      {"codex", "x", true, "codex resume --last; exec bash -l"},
  };
  for (const auto& c : cases) {
    auto lines = agent_resume_command(c.tui, c.prompt, c.resume);
    ASSERT_TRUE(lines) << c.tui;
    EXPECT_EQ(lines->first, c.start) << c.tui;
  }
  EXPECT_FALSE(agent_resume_command("claude", std::nullopt, false));
}

}  // namespace
}  // namespace ondrel::testing
