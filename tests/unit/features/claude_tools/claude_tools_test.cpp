// Which tools an installed Claude Code knows, and the deny rules left out
// for the others: the debug log's warnings, the rule filters, and the real
// Claude Code asked once per program file.
#include "features/claude_tools/claude_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/login_env.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel::claude_tools {
namespace {

using namespace ondrel::testing;
using Names = std::set<std::string>;

TEST(ClaudeTools, ReadsTheUnknownToolsOfTheDenyRuleWarnings) {
  const std::string log =
      "2026-12-28T01:21:42.961Z [WARN] [permissions] Permission deny rule \"MultiEdit\" matches no known tool — "
      "check for typos.\n"
      "2026-12-28T01:21:42.961Z [WARN] [permissions] Permission deny rule \"MultiEdit(**/.env)\" matches no known "
      "tool — check for typos.\r\n"
      "2026-12-28T01:21:42.962Z [DEBUG] Permission deny rule \"Edit\" applied\n"
      "[WARN] Permission allow rule \"Bogus\" matches no known tool\n"
      "[WARN] Permission deny rule \"LS\" matches no known tool";
  EXPECT_EQ(unknown_in_debug_log(log), (Names{"MultiEdit", "LS"}));
  EXPECT_EQ(unknown_in_debug_log(""), Names{});
  EXPECT_EQ(unknown_in_debug_log("deny rule \"unclosed matches no known tool"), Names{});
}

TEST(ClaudeTools, LeavesOutOnlyTheRulesOfUnknownTools) {
  const Names unknown{"MultiEdit", "LS"};
  EXPECT_EQ(rule_tool(" Bash(rm:*) "), "Bash");
  EXPECT_EQ(known_rules({"Edit", "MultiEdit", "MultiEdit(src/**)", "Bash(rm:*)", "LSP"}, unknown),
            (std::vector<std::string>{"Edit", "Bash(rm:*)", "LSP"}));
  EXPECT_EQ(known_rule_list("Edit,Write,MultiEdit,NotebookEdit,Agent,Task", unknown),
            "Edit,Write,NotebookEdit,Agent,Task");
  EXPECT_EQ(known_rule_list(" Edit , ,MultiEdit,LS", unknown), "Edit");
  EXPECT_EQ(known_rule_list("Edit,MultiEdit", {}), "Edit,MultiEdit");
  // A program that cannot be asked knows everything: every rule is kept.
  EXPECT_EQ(unknown_tools("/no/such/claude", {"MultiEdit"}), Names{});
}

// The real Claude Code of the rig, behind a wrapper that counts its runs:
// it names the tools it does not know without asking the model, and each
// tool is asked about once per program file.
TEST(ClaudeToolsClaude, TheInstalledClaudeCodeSaysWhichToolsItDoesNotKnow) {
  Sandbox box;
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), "[]");
  box.set_env("HOME", rig->home().string());
  box.set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(rig->port()));
  box.set_env("ANTHROPIC_API_KEY", "sk-ant-rig");
  reset_login_env_cache();
  const auto runs = box.path("runs");
  const auto wrapper = box.write("claude", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec '" + rig->claude() +
                                               "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);

  const std::vector<std::string> asked{"Edit",       "Write", "MultiEdit", "NotebookEdit",  "Agent",     "Task",
                                       "Bash(rm:*)", "Grep",  "Glob",      "EnterPlanMode", "NoSuchTool"};
  EXPECT_EQ(unknown_tools(wrapper.string(), asked), (Names{"MultiEdit", "NoSuchTool"}));
  EXPECT_EQ(unknown_tools(wrapper.string(), {"MultiEdit", "Edit"}), Names{"MultiEdit"});
  EXPECT_EQ(box.read("runs"), "run\n");
  EXPECT_EQ(unknown_tools(wrapper.string(), {"LS", "Read"}), Names{"LS"});
  EXPECT_EQ(box.read("runs"), "run\nrun\n");
  const std::string requests = std::filesystem::exists(rig->log()) ? read_text(rig->log()) : "";
  EXPECT_EQ(requests.find("\"turn\""), std::string::npos) << requests;
}

}  // namespace
}  // namespace ondrel::claude_tools
