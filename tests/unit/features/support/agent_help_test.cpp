#include "features/support/agent_help.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app_api/dispatch.hpp"
#include "base/process.hpp"
#include "features/queen/catalogue.hpp"
#include "features/queen/tool_gate.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

std::string section(const std::string& text, const std::string& head) {
  auto from = text.find(head);
  if (from == std::string::npos) return "";
  auto to = text.find("\n## ", from + head.size());
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(AgentHelp, TheGuideListsEveryToolWithWhoMayCallIt) {
  const std::string text = build_agent_help("/data/folder", "/opt/o w/ondrel-workspace");
  // The sections, in order.
  size_t at = 0;
  for (std::string head :
       {"# Ondrel ", "## Connect", "## Commands", "## Tools (", "## Who may call what", "## Files", "## Settings"}) {
    auto found = text.find(head, at);
    ASSERT_NE(found, std::string::npos) << head;
    at = found;
  }
  EXPECT_TRUE(text.ends_with("| Settings › Help & privacy › Help for agents | Shows this guide and copies it. |\n"));
  EXPECT_NE(text.find("In `/data/folder`:"), std::string::npos);
  EXPECT_NE(text.find("read it again with `\"/opt/o w/ondrel-workspace\" agent-help`."), std::string::npos);

  size_t tools = 0;
  for (const auto& t : queen_mcp_tools())
    if (t.contains("name") && t["name"].is_string()) ++tools;
  const std::string table = section(text, "## Tools (");
  EXPECT_TRUE(table.starts_with("## Tools (" + std::to_string(tools) + ")"));
  size_t rows = 0, every = 0;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    ++rows;
    const std::string who = line.substr(line.find("` | ") + 4);
    // The Orchestrator may call every tool: a row that is not open to
    // every agent names her first.
    if (who == "every agent |") ++every;
    else EXPECT_TRUE(who.starts_with("Orchestrator")) << line;
  }
  EXPECT_EQ(rows, tools);
  ASSERT_GT(every, 0u);

  // A tool open to every agent is in that line and in no "Also" list.
  const std::string who = section(text, "## Who may call what");
  const std::string everyone = who.substr(0, who.find("\n- **Lead**"));
  for (const auto& t : queen_mcp_tools()) {
    const std::string name = t["name"].get<std::string>();
    const bool open = !tool_gate(CallerKind::external, name);
    EXPECT_EQ(everyone.find("`" + name + "`") != std::string::npos, open) << name;
    if (open) {
      EXPECT_EQ(who.find("`" + name + "`", everyone.size()), std::string::npos) << name;
    }
  }
}

TEST(AgentHelp, TheShellWordsOfThePathAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b/ondrel-workspace", "\"/a b/ondrel-workspace\""},
      {"/x$HOME`id`/\"q\"\\/o", "\"/x\\$HOME\\`id\\`/\\\"q\\\"\\\\/o\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(agent_help_quoted(path), quoted);
}

TEST(AgentHelp, TheFileIsWrittenWholeForTheOwnerOnly) {
  testing::Sandbox box;
  auto data = box.mkdir("data");
  auto written = write_agent_help(data);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(box.read("data/agent-help.md"), build_agent_help(data));
  struct stat st{};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the file's place: an error, and no temporary file left.
  box.mkdir("blocked/agent-help.md");
  EXPECT_FALSE(write_agent_help(box.path("blocked")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.path("blocked")),
                          std::filesystem::directory_iterator()),
            1);
}

// The mode prints what the file holds, and the guide's Claude Code line,
// run as it stands from a folder whose name holds a space, a "$" and a
// backtick, adds the server to the real Claude Code.
TEST(AgentHelp, TheModeAndTheClaudeLineWorkFromAnAwkwardFolder) {
  testing::Sandbox box;
  auto dir = box.mkdir("bin a$b `c");
  const auto exe = dir / "ondrel-workspace";
  const std::string built = std::string(ONDREL_TEST_BINARY_DIR) + "/ondrel-workspace";
  if (::link(built.c_str(), exe.c_str()) != 0) std::filesystem::copy_file(built, exe);
  auto printed = process::run(
      process::Command::argv(exe.string(), {"agent-help"}).env("XDG_DATA_HOME", box.path("xdg").string()),
      {.time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(printed);
  ASSERT_TRUE(printed->success()) << printed->err;
  EXPECT_EQ(printed->out, build_agent_help(box.path("xdg") / "com.ondrel.workspace", exe.string()));

  const std::string lead = "- Claude Code: `";
  auto from = printed->out.find(lead);
  ASSERT_NE(from, std::string::npos);
  from += lead.size();
  const std::string line = printed->out.substr(from, printed->out.find("`\n", from) - from);

  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), "[]");
  auto shell = [&](const std::string& script) {
    return process::run(
        process::Command::argv("bash", {"-l", "-c", script}).in(box.root.string()).env("HOME", rig->home().string()),
        {.time_limit = std::chrono::minutes(2)});
  };
  auto added = shell(line);
  ASSERT_TRUE(added);
  ASSERT_TRUE(added->success()) << added->out << added->err;
  auto listed = shell("claude mcp get ondrel");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find(exe.string()), std::string::npos) << listed->out << listed->err;
}

}  // namespace
}  // namespace ondrel
