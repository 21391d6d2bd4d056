// Which tools an installed Claude Code knows, and the deny rules left out
// for the others: the debug log's warnings, the rule filters, the store of
// what each program file knows, and the real Claude Code asked once.
#include "features/claude_tools/claude_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/login_env.hpp"
#include "support/claude_rig.hpp"
#include "support/eventually.hpp"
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
  // A program that cannot be asked knows everything: every rule is kept.
  EXPECT_EQ(unknown_tools("", "/no/such/claude", {"MultiEdit"}), Names{});
  EXPECT_EQ(unknown_tools_for_start("", "/no/such/claude", {"MultiEdit"}), Names{});
}

// A stand-in for Claude Code that counts its runs and warns about the deny
// rules of MultiEdit and LS as the real one does; it fails while `fail`
// exists and, while `gate` (a pipe) exists, waits for a line on it first.
struct FakeClaude {
  explicit FakeClaude(const Sandbox& box) : box(box) { write("1"); }
  void write(const std::string& version) {
    const auto script = box.write("bin/claude", "#!/bin/sh\n# version " + version + "\necho run >> '" +
                                                    box.path("runs").string() + "'\n" + "[ -e '" +
                                                    box.path("fail").string() + "' ] && exit 1\n" + "[ -p '" +
                                                    box.path("gate").string() + "' ] && read _ < '" +
                                                    box.path("gate").string() + "'\n" + R"(log=; tools=
while [ $# -gt 0 ]; do
  case "$1" in --debug-file) log=$2; shift;; --disallowedTools) tools=$2; shift;; esac; shift
done
: >> "$log"
for t in $(echo "$tools" | tr , ' '); do
  case "$t" in MultiEdit|LS) echo "[WARN] Permission deny rule \"$t\" matches no known tool" >> "$log";; esac
done
)");
    ::chmod(script.c_str(), 0755);
  }
  size_t runs() const {
    const std::string text = box.read("runs");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string program() const { return box.path("bin/claude").string(); }
  const Sandbox& box;
};

// What was learned lasts past the run (the store, not memory, answers), is
// asked again for a new version of the program or once the store is
// damaged, and a failed run is not taken for an answer.
TEST(ClaudeTools, KeepsWhatEachProgramFileKnowsInTheStore) {
  Sandbox box;
  FakeClaude claude(box);
  const auto store = box.path("data/claude-tools.json");
  std::filesystem::create_directories(store.parent_path());

  EXPECT_EQ(unknown_tools(store, claude.program(), {"Edit", "MultiEdit"}), Names{"MultiEdit"});
  EXPECT_EQ(claude.runs(), 1u);
  EXPECT_EQ(unknown_tools(store, claude.program(), {"MultiEdit(src/**)", "Edit"}), Names{"MultiEdit"});
  EXPECT_EQ(unknown_tools_for_start(store, claude.program(), {"Edit", "MultiEdit"}), Names{"MultiEdit"});
  EXPECT_EQ(claude.runs(), 1u);
  // A tool not asked yet is asked alone; the earlier answer stays.
  EXPECT_EQ(unknown_tools(store, claude.program(), {"LS", "Edit", "MultiEdit"}), (Names{"LS", "MultiEdit"}));
  EXPECT_EQ(claude.runs(), 2u);
  EXPECT_EQ(mode_of(store) & 0777, 0600u);

  // A new version at the same path: asked again, and its entry replaces the old.
  claude.write("2.0.1");
  EXPECT_EQ(unknown_tools(store, claude.program(), {"Edit", "MultiEdit"}), Names{"MultiEdit"});
  EXPECT_EQ(claude.runs(), 3u);
  EXPECT_EQ(unknown_tools(store, claude.program(), {"LS"}), Names{"LS"});
  EXPECT_EQ(claude.runs(), 4u);
  EXPECT_EQ(unknown_tools(store, claude.program(), {"LS", "Edit"}), Names{"LS"});
  EXPECT_EQ(claude.runs(), 4u);

  // Damaged in each way the store tells: set aside, and learned afresh.
  for (const std::string damaged : {"{\"programs\": [{\"path\": 5}]}", "{not json", "[]"}) {
    SCOPED_TRACE(damaged);
    const size_t before = claude.runs();
    write_text(store, damaged);
    EXPECT_EQ(unknown_tools(store, claude.program(), {"Edit", "MultiEdit"}), Names{"MultiEdit"});
    EXPECT_EQ(claude.runs(), before + 1);
    EXPECT_EQ(unknown_tools(store, claude.program(), {"MultiEdit"}), Names{"MultiEdit"});
    EXPECT_EQ(claude.runs(), before + 1);
  }
  EXPECT_TRUE(std::filesystem::exists(store.string() + ".damaged"));

  // A run that fails keeps every rule and leaves nothing learned.
  box.write("fail", "");
  EXPECT_EQ(unknown_tools(store, claude.program(), {"Grep", "LS"}), Names{});
  EXPECT_EQ(unknown_tools(store, claude.program(), {"Grep", "LS"}), Names{});
  EXPECT_EQ(claude.runs(), 6u + 3u);
  std::filesystem::remove(box.path("fail"));
  EXPECT_EQ(unknown_tools(store, claude.program(), {"Grep", "LS"}), Names{"LS"});
}

// A session's start never waits for the program: until the answer is
// learned every deny rule is kept, and the program is asked once, on a
// thread of its own, however many starts come meanwhile.
TEST(ClaudeTools, AStartKeepsEveryRuleUntilTheAnswerIsLearned) {
  Sandbox box;
  FakeClaude claude(box);
  const auto store = box.path("claude-tools.json");
  ASSERT_EQ(::mkfifo(box.path("gate").c_str(), 0600), 0);

  EXPECT_EQ(unknown_tools_for_start(store, claude.program(), {"Edit", "MultiEdit"}), Names{});
  // The program runs and waits at the gate; a second start finds it asked.
  const auto until = [](auto done) {
    return ondrel::testing::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(until([&] { return claude.runs() == 1; }));
  EXPECT_EQ(unknown_tools_for_start(store, claude.program(), {"Edit", "MultiEdit"}), Names{});
  EXPECT_FALSE(std::filesystem::exists(store));
  write_text(box.path("gate"), "go\n");
  ASSERT_TRUE(until([&] { return std::filesystem::exists(store); }));
  EXPECT_EQ(unknown_tools_for_start(store, claude.program(), {"Edit", "MultiEdit"}), Names{"MultiEdit"});
  EXPECT_EQ(claude.runs(), 1u);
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
  const auto store = box.path("claude-tools.json");
  EXPECT_EQ(unknown_tools(store, wrapper.string(), asked), (Names{"MultiEdit", "NoSuchTool"}));
  EXPECT_EQ(unknown_tools(store, wrapper.string(), {"MultiEdit", "Edit"}), Names{"MultiEdit"});
  EXPECT_EQ(box.read("runs"), "run\n");
  EXPECT_EQ(unknown_tools(store, wrapper.string(), {"LS", "Read"}), Names{"LS"});
  EXPECT_EQ(box.read("runs"), "run\nrun\n");
  const std::string requests = std::filesystem::exists(rig->log()) ? read_text(rig->log()) : "";
  EXPECT_EQ(requests.find("\"turn\""), std::string::npos) << requests;
}

}  // namespace
}  // namespace ondrel::claude_tools
