// The real Claude Code (scripted model) runs a turn here, the session moves
// to the host's copy of the folder (a second home folder), and Claude Code
// there resumes the conversation from the moved transcript.
#include <gtest/gtest.h>

#include <ranges>

#include "base/json_read.hpp"
#include "features/remote_move/move.hpp"
#include "move_world.hpp"
#include "support/claude_rig.hpp"

namespace ondrel {
namespace {

// claude -p in `folder` with `home` as HOME and the rig's model settings.
std::expected<Json, std::string> run_claude(const std::string& home, const std::string& folder,
                                            const std::string& args) {
  auto cmd = process::Command::argv(
      "/bin/bash",
      {"-c", ". \"$HOME/.rig/env.sh\"; cd " + process::shell_quote(folder) +
                 " && env -u CLAUDE_CONFIG_DIR CLAUDE_CODE_MAX_RETRIES=1 claude -p --output-format json " + args});
  cmd.env("HOME", home);
  auto r = process::run(cmd, {.time_limit = std::chrono::seconds(180)});
  if (!r) return std::unexpected(r.error().sentence);
  if (!r->success()) return std::unexpected("claude failed: " + r->err + r->out);
  return json::parse(r->out);
}

TEST(MoveWithClaudeCode, TheSessionResumesOnTheHostFromTheMovedTranscript) {
  testing::MoveWorld w;
  ONDREL_START_CLAUDE_RIG(rig, w.box.mkdir("rig"), R"([{"text": "first answer"}, {"text": "second answer"}])");
  const std::string here_home = rig->home().string();

  auto first = run_claude(here_home, w.here, "'hello from here'");
  ASSERT_TRUE(first) << first.error();
  const std::string sid = (*first)["session_id"].get<std::string>();
  EXPECT_EQ((*first)["result"], "first answer");

  // The host has Claude Code set up the same way, but no conversation yet.
  w.sh("cp -r " + here_home + "/.rig " + here_home + "/.bashrc " + here_home + "/.claude.json " + w.host_home +
       "/ && mkdir -p " + w.host_home + "/.claude && cp " + here_home + "/.claude/settings.json " + w.host_home +
       "/.claude/");
  w.box.set_env("CLAUDE_CONFIG_DIR", here_home + "/.claude");
  auto moved = move::host_move_push(w.local, w.host, w.host_home,
                                    {"rig", w.here, "~/src/app", false, {{w.here, "~/src/app", sid}}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_GT(moved->transcript_bytes, 0u);

  auto second = run_claude(w.host_home, w.there, "--resume " + sid + " 'and now on the host'");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["result"], "second answer");
  // The model saw the first turn in the resumed conversation.
  bool resumed = false;
  for (const auto& line : testing::read_text(rig->log()) | std::views::split('\n')) {
    std::string_view l(line.begin(), line.end());
    if (l.find("and now on the host") != std::string_view::npos &&
        l.find("hello from here") != std::string_view::npos && l.find("first answer") != std::string_view::npos)
      resumed = true;
  }
  EXPECT_TRUE(resumed) << testing::read_text(rig->log());
}

}  // namespace
}  // namespace ondrel
