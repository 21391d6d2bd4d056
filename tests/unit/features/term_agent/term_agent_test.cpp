// Which agent program runs below a session's shell: command lines and the
// process table walk.
#include "features/term_agent/term_agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_api/app_state.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(TermAgent, CommandLines) {
  struct Case {
    const char* line;
    std::optional<std::string> agent;
  };
  const Case cases[] = {
      {"/usr/bin/node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "claude"},
      {"node --max-old-space-size=4096 --no-warnings /opt/g/@openai/codex/bin/codex.js exec", "codex"},
      {"python3.12 /home/p/.local/bin/aider --model x", "aider"},
      {"python3. /home/p/.local/bin/aider", std::nullopt},
      {"/home/p/.local/bin/cursor-agent", "cursor"},
      {"cursor", std::nullopt},
      {"kiro-cli chat --resume", "kiro"},
      {"kiro-cli acp", std::nullopt},
      {"goose acp", std::nullopt},
      {"goose session", "goose"},
      {"codex-acp", std::nullopt},
      {"gemini -m pro --experimental-acp", std::nullopt},
      {"claude --acp", std::nullopt},
      {"  claude\u00a0--resume x", "claude"},
      {"node", std::nullopt},
      {"node --inspect", std::nullopt},
      {"node ./server.js claude", std::nullopt},
      {"bunx /tmp/x/opencode-ai/bin/opencode", "opencode"},
      {"vim claude.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_from_command_line(c.line), c.agent) << c.line;
}

TEST(TermAgent, FirstWordSplitsAtUnicodeSpace) {
  auto w = split_first_word("\u2003 ab\u00a0cd ef");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, "ab");
  EXPECT_EQ(w->second, "cd ef");
  EXPECT_FALSE(split_first_word(" \t\u3000"));
}

TEST(TermAgent, ProcessTableWalk) {
  // 100 is the session's shell; it names an agent itself, which never counts.
  const char* table =
      "  100     1 Ss   bash -c claude\n"
      "  200   100 S    claude --resume abc\n"  // background agent
      "  300   200 S+   node /x/@openai/codex/bin/codex.js\n"
      "  250   100 S+   make test\n"
      "  400   250 S+   gemini\n"
      "  x     100 S+   aider\n"
      "  +500  100 S+\n"
      "  600 99999999999 S+ amp\n"
      "  700   100\n";
  // Depth 1: 200 (background), 250 (make), 500 (no command); depth 2: 300
  // under 200 comes before 400 under 250 in table order.
  EXPECT_EQ(detect_terminal_agent(100, table), "codex");
  EXPECT_EQ(detect_terminal_agent(250, table), "gemini");
  EXPECT_EQ(detect_terminal_agent(400, table), std::nullopt);
  EXPECT_EQ(detect_terminal_agent(42, table), std::nullopt);

  // A foreground agent nearer the shell wins over a deeper one.
  EXPECT_EQ(detect_terminal_agent(1, "10 1 S+ node /a/b/goose\n11 10 S+ amp\n"), "goose");

  EXPECT_EQ(parse_process_table(1, "2 1\n3 1\n4 2\n2 3\n1 4\n"), (std::vector<uint32_t>{1, 2, 3, 4}));
  // A chain of 4,095 ids whose last has three children: all three are
  // listed (4,098 ids), then the walk stops before their own children.
  std::string many;
  for (uint32_t i = 2; i <= 4095; ++i) many += std::to_string(i) + " " + std::to_string(i - 1) + "\n";
  many += "4096 4095\n4097 4095\n4098 4095\n4099 4096\n";
  auto listed = parse_process_table(1, many);
  EXPECT_EQ(listed.size(), 4098u);
  EXPECT_EQ(listed.back(), 4098u);
}

// The session's own processes from a /proc tree: its shell 100 (whose
// terminal's foreground group is 300), a background job 200 and the
// foreground group 300 with a child of another thread, 301.
TEST(TermAgent, SessionProcessesFromProc) {
  ondrel::testing::Sandbox sb;
  const fs::path proc = sb.mkdir("proc");
  auto process = [&](uint32_t pid, const std::string& stat, const std::string& cmdline,
                     std::vector<std::pair<uint32_t, std::string>> tasks) {
    const fs::path dir = proc / std::to_string(pid);
    fs::create_directories(dir / "task");
    std::ofstream(dir / "stat") << pid << " " << stat;
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    for (const auto& [tid, children] : tasks) {
      fs::create_directories(dir / "task" / std::to_string(tid));
      std::ofstream(dir / "task" / std::to_string(tid) / "children") << children;
    }
  };
  using namespace std::string_literals;
  process(100, "(bash) S 1 100 100 34816 300 4194560", "bash\0--login\0"s, {{100, "200 300 "}});
  process(200, "(claude) S 100 200 100 34816 300 0", "claude\0--resume\0x\0"s, {{200, ""}});
  process(300, "(a (b) c) S 100 300 100 34816 300 0", "npx\0gemini\0"s, {{300, ""}, {302, "301"}});
  process(301, "(node) R 300 300 100 34816 300 0", "node\0/x/@openai/codex/bin/codex.js\0"s, {{301, ""}});
  EXPECT_EQ(session_process_table(100, proc.string()),
            "100 1 S bash --login\n200 100 S \n300 100 S+ npx gemini\n301 300 S+ node /x/@openai/codex/bin/codex.js\n");
  EXPECT_EQ(terminal_foreground(100, proc.string()), 300);
  // The foreground agent nearest the shell; the background one never counts.
  EXPECT_EQ(detect_terminal_agent(100, session_process_table(100, proc.string())), "gemini");
  EXPECT_EQ(detect_terminal_agent(300, session_process_table(300, proc.string())), "codex");
  // Gone or unreadable: nothing.
  EXPECT_EQ(session_process_table(999, proc.string()), "");
  EXPECT_EQ(terminal_foreground(999, proc.string()), std::nullopt);
  process(400, "(sh) S 1 400 400 0 -1 0", "sh\0"s, {{400, ""}});
  EXPECT_EQ(terminal_foreground(400, proc.string()), std::nullopt);
  EXPECT_EQ(session_process_table(400, proc.string()), "400 1 S sh\n");
}

TEST(TermAgent, CommandAnswersNullWithoutALiveLocalSession) {
  testing::Sandbox sandbox;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "term_agent"));
  auto state = std::make_shared<AppState>(AppState::create(sandbox.root, "h", "a", 1));
  {
    std::lock_guard lk(state->terminals.sessions->mu);
    // An entry whose program has ended (its keeper said so); its pid must
    // not be walked, whatever runs under that pid now.
    TerminalSession ended;
    ended.pid = 1;
    KeeperSide gone;
    gone.ended->store(true);
    ended.side = std::move(gone);
    state->terminals.sessions->map.emplace("ended", std::move(ended));
    TerminalSession remote;
    remote.host = "box";
    state->terminals.sessions->map.emplace("remote", std::move(remote));
  }
  d.manage(state);
  for (const char* id : {"nope", "ended", "remote"})
    EXPECT_EQ(testing::call_command(d, "term_agent", Json{{"id", id}}).text, "null") << id;
  EXPECT_FALSE(testing::call_command(d, "term_agent", Json::object()).ok);
}

}  // namespace
}  // namespace ondrel
