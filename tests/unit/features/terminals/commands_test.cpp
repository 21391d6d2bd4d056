// Closing a session through `kill_pty`: the other features' parts of the
// close run in their order, and the end on a host comes last, so a host
// that fails the close leaves nothing else behind.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_api/app_state.hpp"
#include "features/remote/host_run.hpp"
#include "features/terminals/sessions.hpp"
#include "support/command_call.hpp"

namespace ondrel {
namespace {

using testing::call_command;

struct KillPty : ::testing::Test {
  testing::Sandbox box;
  TerminalService terminals;
  Dispatcher disp;
  std::vector<std::string> seen;
  void SetUp() override {
    auto state = std::make_shared<AppState>(AppState::create(box.mkdir("data"), "h", "a", 1));
    state->terminal_service = &terminals;
    disp.manage(std::move(state));
    ASSERT_TRUE(register_feature(disp, "terminals"));
    const std::pair<SessionEndStep, std::string> steps[] = {{SessionEndStep::OnHost, "host"},
                                                            {SessionEndStep::Stream, "stream"},
                                                            {SessionEndStep::WorkerFiles, "worker"},
                                                            {SessionEndStep::Registration, "registration"}};
    for (const auto& [step, name] : steps)
      set_session_end_hook(terminals, step, [this, step, name](const SessionEnd& e) {
        std::string line = name;
        // The entry is gone from the table before the stream and the host.
        if (step == SessionEndStep::Stream || step == SessionEndStep::OnHost)
          line += host_run_for(box.path("data"), e.id) ? " +run" : " -run";
        if (step == SessionEndStep::OnHost) {
          line += " " + e.host.value_or("?") + (e.run ? " " + e.run->tmux_id : "");
          seen.push_back(line);
          throw std::runtime_error("ssh ended abnormally");
        }
        seen.push_back(line);
      });
  }
  void TearDown() override { reset_host_run_table(); }
};

TEST_F(KillPty, TheHostEndComesLastAndOnlyForAHost) {
  const HostRun run{"box", "$4", 1700000000, 4242, "/usr/bin/tmux", "/tmp/t/cloud"};
  struct Case {
    Json host;
    bool fails;
    std::vector<std::string> seen;
  };
  const std::vector<std::string> here = {"registration", "worker", "stream -run"};
  const Case cases[] = {
      {"box", true, {"registration", "worker", "stream -run", "host -run box $4"}},
      {nullptr, false, here},
      {"local", false, here},
      {"-x", false, here},
  };
  for (const auto& c : cases) {
    seen.clear();
    remember_host_run(box.path("data"), "s1", run);
    auto answer = call_command(disp, "kill_pty", {{"id", "s1"}, {"host", c.host}});
    EXPECT_EQ(answer.ok, !c.fails) << c.host << ": " << answer.text;
    EXPECT_EQ(seen, c.seen) << c.host;
    EXPECT_FALSE(host_run_for(box.path("data"), "s1")) << c.host;
  }
}

}  // namespace
}  // namespace ondrel
