// Side conversations with the real Claude Code against the scripted model:
// the first question resumes a fork of the session's conversation, the next
// one that fork's copy; the session's own conversation is never continued;
// a stop during a run leaves no process of the turn behind.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/login_env.hpp"
#include "features/side_chat/side_chat.hpp"
#include "support/claude_rig.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<Json> model_turns(const ClaudeRig& rig) {
  std::vector<Json> out;
  std::istringstream in(read_text(rig.log()));
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line); v && v->value("kind", "") == "turn") out.push_back(*v);
  return out;
}

// The variables the rig's login shell exports, PATH aside, put into this
// process (the side conversation's process inherits them).
void take_rig_exports(Sandbox& box, const ClaudeRig& rig) {
  std::istringstream in(read_text(rig.home() / ".rig/env.sh"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("export ") || line.starts_with("export PATH=")) continue;
    auto eq = line.find('=');
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    box.set_env(line.substr(7, eq - 7), value);
  }
}

// Processes whose command line mentions `word`.
std::vector<pid_t> processes_with(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testing::proc_cmdline(e.path());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(word) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(SideChatClaude, ForksTheSessionAndContinuesItsCopy) {
  Sandbox box;
  auto project = box.mkdir("project");
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), R"([
    {"text": "Noted: kumquat."},
    {"text": "You asked me to remember kumquat."},
    {"text": "It was the first thing you said."},
    {"text": "This answer streams too slowly to finish.", "delay": 60}
  ])");
  take_rig_exports(box, *rig);
  box.set_env("HOME", rig->home().string());
  box.set_env("SHELL", "/bin/bash");
  box.set_env("CLAUDE_CODE_MAX_RETRIES", "1");
  reset_login_env_cache();

  // The session's own conversation.
  auto first = process::run(process::Command::argv(rig->claude(),
                                                   {"-p", "--output-format", "json", "Remember the word kumquat."})
                                .in(project.string()),
                            {.time_limit = std::chrono::seconds(120)});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->success()) << first->err;
  auto session = parse_side_answer(first->out);
  ASSERT_TRUE(session && session->session_id) << first->out;
  const std::string sid = *session->session_id;
  auto transcripts = rig->home() / ".claude/projects";
  std::string own_before;
  for (const auto& f : fs::recursive_directory_iterator(transcripts))
    if (f.path().filename() == sid + ".jsonl") own_before = read_text(f.path());
  ASSERT_FALSE(own_before.empty());

  SideTurnSetup setup = default_side_setup(box.mkdir("data"));
  setup.time_limit = std::chrono::minutes(3);
  auto asked = run_side_turn({"side-real", 1, project.string(), sid, true, "\n\n  What word did I ask for?  \n"},
                             setup);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->text, "You asked me to remember kumquat.");
  EXPECT_FALSE(asked->is_error);
  ASSERT_TRUE(asked->session_id);
  EXPECT_NE(*asked->session_id, sid);

  // The model saw the session's conversation and then the trimmed question,
  // with no tool that edits files or runs commands.
  auto turns = model_turns(*rig);
  ASSERT_EQ(turns.size(), 2u);
  const std::string sent = json::dump(turns[1]["body"]["messages"]);
  EXPECT_NE(sent.find("Remember the word kumquat."), std::string::npos) << sent;
  EXPECT_NE(sent.find("Noted: kumquat."), std::string::npos) << sent;
  EXPECT_NE(sent.find("What word did I ask for?"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("\\n\\n  What word"), std::string::npos) << sent;
  std::set<std::string> tools;
  for (const auto& tool : turns[1]["body"]["tools"]) tools.insert(tool.value("name", ""));
  EXPECT_TRUE(tools.contains("Read"));
  for (const char* editing : {"Edit", "Write", "MultiEdit", "NotebookEdit", "Bash"})
    EXPECT_FALSE(tools.contains(editing)) << editing;

  // The copy goes on; the session's own transcript got nothing.
  auto again = run_side_turn({"side-real", 2, project.string(), *asked->session_id, false, "When did I say it?"},
                             setup);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->text, "It was the first thing you said.");
  turns = model_turns(*rig);
  ASSERT_EQ(turns.size(), 3u);
  const std::string continued = json::dump(turns[2]["body"]["messages"]);
  EXPECT_NE(continued.find("What word did I ask for?"), std::string::npos);
  EXPECT_NE(continued.find("When did I say it?"), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(transcripts))
    if (f.path().filename() == sid + ".jsonl") {
      EXPECT_EQ(read_text(f.path()), own_before);
    }

  // A stop during a run: the pending question reports it and no process of
  // the turn is left.
  auto pending = std::async(std::launch::async, [&] {
    return run_side_turn({"side-real", 3, project.string(), *again->session_id, false, "Tell me slowly."}, setup);
  });
  ondrel::testing::eventually([&] { return model_turns(*rig).size() >= 4; }, 120s, 100ms);
  ASSERT_EQ(model_turns(*rig).size(), 4u);
  EXPECT_TRUE(stop_side_turn("side-real", 3));
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, SideError::Kind::Stopped);
  const std::string marker = "--resume=" + *again->session_id;
  ondrel::testing::eventually([&] { return processes_with(marker).empty(); }, 5s, 10ms);
  EXPECT_TRUE(processes_with(marker).empty());
  reset_side_tables_for_tests();
  reset_login_env_cache();
}

}  // namespace
}  // namespace ondrel
