// Which agent program runs below a session's shell: command lines and the
// process table walk.
#include "features/term_agent/term_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_api/app_state.hpp"
#include "support/command_call.hpp"
#include "support/fake_clock.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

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

// A local session's agent comes from this computer's process listing, in
// the listing's order: at equal depth the process listed first wins.
TEST(TermAgent, LocalSessionsReadTheProcessListing) {
  ondrel::testing::Sandbox box;
  const auto ps = box.write(
      "bin/ps",
      "#!/bin/sh\ncat <<'EOF'\n 4242 1 Ss -bash\n 4250 4242 S+ node /x/@openai/codex/bin/codex.js\n"
      " 4244 4242 S+ claude\nEOF\n");
  ::chmod(ps.c_str(), 0755);
  box.set_env("PATH", box.path("bin").string() + ":" + std::getenv("PATH"));
  // Past the life of whatever snapshot an earlier test left.
  ondrel::testing::FakeClock clock;
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(local_terminal_agent(4242, clock.now()), "codex");
  EXPECT_EQ(local_terminal_agent(4250, clock.now()), std::nullopt);

  // A listing of any length is read whole.
  box.write("bin/ps",
            "#!/bin/sh\ncat <<'EOF'\n 4242 1 Ss -bash\n 4250 4242 S+ node /x/@openai/codex/bin/codex.js\nEOF\n"
            "head -c 17000000 /dev/zero | tr '\\0' ' '\n");
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(local_terminal_agent(4242, clock.now()), "codex");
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
