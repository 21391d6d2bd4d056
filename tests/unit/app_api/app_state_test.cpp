/*
 * Checks session lookups against real child processes, and the paths an app state derives from its
 * data folder. The table holds four sessions: one running, one exited but unreaped, one on a host
 * and one in a keeper marked ended. The pid lookup answers only for the first, the host lookup
 * only for the third.
 */
#include "app_api/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"

using namespace ondrel;

namespace {

// The caller must reap the returned pid; with exit_now false the child sleeps until a signal ends
// it.
pid_t child(bool exit_now) {
  pid_t p = fork();
  if (p == 0) {
    if (!exit_now) pause();
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(0);
  }
  return p;
}

TerminalSession in_app(pid_t pid, std::optional<std::string> host = std::nullopt) {
  TerminalSession s;
  InAppSide side;
  side.child = pid;
  s.side = std::move(side);
  s.pid = static_cast<uint32_t>(pid);
  s.host = std::move(host);
  s.serial = next_terminal_serial();
  return s;
}

}  // namespace

TEST(SessionTable, LookupsSkipEndedHostAndUnknownSessions) {
  SharedSessions t;
  pid_t running = child(false), exited = child(true);
  // Wait until the exited child is a zombie, without reaping it.
  siginfo_t info{};
  waitid(P_PID, exited, &info, WEXITED | WNOWAIT);
  t.map.emplace("live", in_app(running));
  t.map.emplace("gone", in_app(exited));
  // Shares the live pid, so only the host can make the pid lookup answer nothing.
  t.map.emplace("remote", in_app(running, "box"));
  TerminalSession keeper;
  keeper.side = KeeperSide{};
  keeper.pid = 77;
  std::get<KeeperSide>(keeper.side).ended->store(true);
  t.map.emplace("kept-ended", std::move(keeper));

  EXPECT_EQ(lookup_session_entry(t, "live"), static_cast<uint32_t>(running));
  EXPECT_EQ(lookup_session_entry(t, "gone"), std::nullopt);
  EXPECT_EQ(lookup_session_entry(t, "remote"), std::nullopt);
  EXPECT_EQ(lookup_session_entry(t, "kept-ended"), std::nullopt);
  EXPECT_EQ(lookup_session_entry(t, "nope"), std::nullopt);
  EXPECT_EQ(term_agent_lookup(t, "remote"), "box");
  EXPECT_EQ(term_agent_lookup(t, "live"), std::nullopt);
  EXPECT_EQ(term_agent_lookup(t, "gone"), std::nullopt);
  EXPECT_EQ(list_session_ids(t).size(), 4u);  // the ended ones are still listed

  // The paused child does not end by itself, so waitpid would block without the kill.
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  waitpid(exited, nullptr, 0);
}

TEST(AppStateTest, PathsFromTheDataFolder) {
  ondrel::testing::Sandbox sb;
  const auto d = sb.root;
  auto s = AppState::create(d, "h", "a", 5);
  EXPECT_EQ(s.settings_path, d / "claude-hooks.json");
  EXPECT_EQ(s.workspace_path, d / "workspace.json");
  EXPECT_EQ(s.data_dir, d);
  // The set-up decides whether terminals run in keepers.
  EXPECT_FALSE(s.terminals.keeper_launch);
}
