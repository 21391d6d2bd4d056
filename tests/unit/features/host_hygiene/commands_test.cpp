// The commands through the dispatcher: the janitor pass and the retirement
// answer their shapes, and closing a session on a host ends it there or
// owes the end to the host.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_api/app_state.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/host_hygiene/janitor.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "support/command_call.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::host_hygiene {
namespace {

using testing::call_command;
using testing::SshRig;

struct Commands : ::testing::Test {
  testing::Sandbox box;
  TerminalService terminals;
  Dispatcher disp;
  void SetUp() override {
    auto state = std::make_shared<AppState>(AppState::create(box.mkdir("data"), "h", "a", 1));
    state->terminal_service = &terminals;
    disp.manage(std::move(state));
    ASSERT_TRUE(register_feature(disp, "host_hygiene", &terminals));
    ASSERT_TRUE(register_feature(disp, "terminals"));
  }
};

TEST_F(Commands, TickAndRetireAnswerTheirShapes) {
  reset_janitor_for_tests();
  auto tick = call_command(disp, "hygiene_tick", {{"machines", Json::array()}, {"sessions", Json::array()}});
  ASSERT_TRUE(tick.ok) << tick.text;
  const Json answer = tick.value();
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"retired", "failed", "ended", "hung", "orphans", "skipped", "ms"}));
  // The arguments read as their records: the reader's words, and the
  // first element that does not read fails the call.
  const std::pair<Json, std::string> refused[] = {
      {"x", "invalid type: string \"x\", expected a sequence"},
      {nullptr, "invalid type: null, expected a sequence"},
      {Json::parse(R"([{"machine":null,"keep":[5]}])"), "invalid type: integer `5`, expected struct Use at `keep[0]`"},
      {Json::parse(R"([{"machine":null,"keep":[{"host":7}]}])"),
       "invalid type: integer `7`, expected a string at `keep[0].host`"},
      {Json::parse(R"([{"machine":null,"keep":null}])"), "invalid type: null, expected a sequence at `keep`"},
  };
  for (const auto& [machines, why] : refused) {
    auto bad = call_command(disp, "hygiene_tick", {{"machines", machines}, {"sessions", Json::array()}});
    EXPECT_FALSE(bad.ok) << machines.dump();
    EXPECT_EQ(bad.text, "invalid args `machines` for command `hygiene_tick`: " + why) << machines.dump();
  }
  // The array form: the machine first, then its live agents.
  EXPECT_TRUE(call_command(disp, "hygiene_tick",
                           {{"machines", Json::parse(R"([[null, [["claude", null, "s-1"]]], {}])")},
                            {"sessions", Json::array()}})
                  .ok);
  auto no_keep = call_command(disp, "hygiene_retire_session", {{"machine", nullptr}, {"session", "s"}});
  EXPECT_FALSE(no_keep.ok);

  auto retire = call_command(disp, "hygiene_retire_session",
                             {{"machine", nullptr}, {"session", "  "}, {"keep", Json::array()}});
  ASSERT_TRUE(retire.ok) << retire.text;
  EXPECT_EQ(retire.value()["retired"], Json::array());
  EXPECT_EQ(retire.value()["failed"], 0);
  EXPECT_TRUE(retire.value()["skipped"].is_null());
}

TEST_F(Commands, KillPtyEndsTheHostSessionOrOwesItsEnd) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string before = remote_data_dir();
  set_remote_data_dir(box.path("data"));
  reset_host_ends_for_tests();
  rig->host_bash(
      "tmux -L cloud new-session -d -s cloud-kp1 sleep 600; d=~/.local/share/reror-oradod; mkdir -p $d; "
      "touch $d/settings-kp1.json");
  // The close answers once the host's side is ended.
  ASSERT_TRUE(call_command(disp, "kill_pty", {{"id", "kp1"}, {"host", SshRig::kAlias}}).ok);
  EXPECT_EQ(rig->host_bash("tmux -L cloud has-session -t =cloud-kp1 2>/dev/null && echo up; "
                           "ls ~/.local/share/reror-oradod | grep kp1; true"),
            "");

  // The host refuses: the end is owed, and the pinned run is let go.
  HostRun run{SshRig::kRefused, "$4", 1700000000, 4242, "/usr/bin/tmux", "/tmp/t/cloud"};
  remember_host_run(box.path("data"), "kp2", run);
  ASSERT_TRUE(call_command(disp, "kill_pty", {{"id", "kp2"}, {"host", SshRig::kRefused}}).ok);
  EXPECT_FALSE(host_run_for(box.path("data"), "kp2"));
  ASSERT_EQ(pending_host_ends(), (std::vector<PendingEnd>{{SshRig::kRefused, "kp2", 0}}));
  EXPECT_EQ(pending_end_run(SshRig::kRefused, "kp2"), run);
  reset_host_ends_for_tests();
  reset_host_run_table();
  set_remote_data_dir(before);
}

}  // namespace
}  // namespace ondrel::host_hygiene
