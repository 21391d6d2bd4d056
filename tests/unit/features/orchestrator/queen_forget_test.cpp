#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_api/app_state.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/orchestrator/start.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/service.hpp"
#include "features/terminals/sessions.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// Whether the stand-in daemon's queens list names the session, asked until
// it says `wanted` (20 s at most).
bool daemon_lists(const StandinWorld& w, const std::string& id, bool wanted) {
  return ondrel::testing::eventually(
      [&] {
        const std::string listed = std::filesystem::exists(w.data / "standin-queens.json")
                                       ? read_text(w.data / "standin-queens.json")
                                       : std::string();
        return (listed.find("\"" + id + "\"") != std::string::npos) == wanted;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
}

}  // namespace

TEST(QueenForget, DeletesOnlyTheConversationsFileAndForgetsItAsACaller) {
  Sandbox box;
  const std::string conv = "0f4b2c1e-8a7d-4e2b-9c3a-5d6e7f801234";
  for (const std::string& n :
       {std::string("queen-mcp.json"), "queen-mcp-" + conv + ".json", std::string("queen-mcp-abc.json")})
    write_text(box.root / n, "{}");
  caller_registry().equip_session(conv, CallerKind::queen);
  caller_registry().equip_session("a/b", CallerKind::queen);

  remove_queen_mcp_config(box.root / "queen-mcp.json", conv);
  remove_queen_mcp_config(box.root / "queen-mcp.json", conv);
  EXPECT_FALSE(std::filesystem::exists(box.root / ("queen-mcp-" + conv + ".json")));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp.json"));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp-abc.json"));
  EXPECT_FALSE(caller_registry().equipped_kind(conv));

  // Only a file is deleted: an empty folder of that name stays.
  const std::string other = "0f4b2c1e-8a7d-4e2b-9c3a-5d6e7f805678";
  std::filesystem::create_directory(box.root / ("queen-mcp-" + other + ".json"));
  remove_queen_mcp_config(box.root / "queen-mcp.json", other);
  EXPECT_TRUE(std::filesystem::is_directory(box.root / ("queen-mcp-" + other + ".json")));

  // An id that could name another file deletes nothing, but the session is
  // still forgotten as a caller.
  remove_queen_mcp_config(box.root / "queen-mcp.json", "a/b");
  remove_queen_mcp_config(box.root / "queen-mcp.json", std::string(65, 'a'));
  EXPECT_FALSE(caller_registry().equipped_kind("a/b"));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp-abc.json"));
}

TEST(QueenForget, HerRegistrationEndsWhenHerTerminalEnds) {
  StandinWorld w;
  TerminalService terminals;
  set_terminal_ended_listener(terminals, &queen_terminal_ended);
  FakeApp app;
  TerminalTable table;
  // One Orchestrator noted as running in her terminal, one registered
  // without that note (a shell-kind Orchestrator on this computer); a
  // terminal that is neither ends without touching their registrations.
  const std::string noted = "queen-term-0001", registered = "queen-term-0002", other = "other-term-0001";
  note_terminal_queen(noted);
  for (const auto& id : {noted, registered}) {
    queen_reg_sync_session(id, std::nullopt, "Rovur");
    ASSERT_TRUE(daemon_lists(w, id, true)) << id;
  }

  size_t ended = 0;
  for (const auto& which : {other, noted, registered}) {
    TerminalLaunch l;
    l.argv = {"/bin/sh", "-c", "read line"};
    l.cwd = w.root.string();
    ASSERT_TRUE(start_pty_session(terminals, table, app, which, std::move(l)));
    ASSERT_TRUE(write_to_terminal(table, which, "\n"));
    ++ended;
    ondrel::testing::eventually([&] { return events_named(app, "pty-exit").size() >= ended; },
                                std::chrono::seconds(20));
    EXPECT_TRUE(daemon_lists(w, which, false)) << which;
    if (which == other) {
      EXPECT_TRUE(daemon_lists(w, noted, true));
      EXPECT_TRUE(daemon_lists(w, registered, true));
    }
  }
  EXPECT_FALSE(is_terminal_queen(noted));
}

// Where an Orchestrator's end leaves a withdrawal that this run never
// registered: only on the host her terminal, or the closing caller, names.
TEST(QueenForget, AnEndWithdrawsOnlyOnTheHostItNames) {
  Sandbox box;
  TerminalService terminals;
  orchestrator::start(box.root, terminals);
  struct Case {
    const char* id;
    bool by_kill;  // closed through kill_pty, else its terminal ended
    bool queen;    // her terminal is noted, or the caller says so
    std::optional<std::string> host;
    bool removal;  // a removing entry on `host` afterwards
  };
  const Case cases[] = {
      {"end-term-0001", false, true, "hostA", true},       {"end-term-0002", false, false, "hostA", false},
      {"end-term-0003", false, true, std::nullopt, false}, {"end-kill-0001", true, true, "hostA", true},
      {"end-kill-0002", true, false, "hostA", false},      {"end-kill-0003", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.by_kill) {
      run_session_end_hook(terminals, SessionEndStep::Registration,
                           SessionEnd{.data_dir = box.root, .id = c.id, .queen = c.queen, .queen_host = c.host});
    } else {
      if (c.queen) note_terminal_queen(c.id);
      queen_terminal_ended(c.id, c.host);
    }
    const auto state = queen_registrations().state_of(c.id, c.host);
    EXPECT_EQ(state == RegistrationState::removing, c.removal) << c.id;
    if (!c.removal) {
      EXPECT_FALSE(state) << c.id;
    }
    EXPECT_FALSE(is_terminal_queen(c.id)) << c.id;
  }
}
