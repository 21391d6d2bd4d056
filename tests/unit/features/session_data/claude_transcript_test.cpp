// A real Claude Code session against the scripted model writes text, runs
// Bash, writes and edits a file, keeps a task list, starts a sub-agent and
// calls AskUserQuestion (which print mode answers with an error); its own
// transcript and sub-agent files are then read as the conversation view
// reads them.
#include <gtest/gtest.h>

#include "base/places.hpp"
#include "base/process.hpp"
#include "features/hostfs/service.hpp"
#include "features/session_data/artifacts.hpp"
#include "features/session_data/session_reads.hpp"
#include "features/session_data/subagents.hpp"
#include "features/session_data/transcript.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

using testing::Sandbox;

// Builds the scripted model's replies, one array element per reply, as JSON text; `notes` is the
// path that Write and Edit both use. The order fixes what the test expects: the first reply's text
// becomes an assistant item, the calls from Bash to TaskCreate one work item, Task the agent item,
// AskUserQuestion a second work item and "All done." the last assistant item. Entries marked
// `subagent` are the sub-agent's own replies and show up in its transcript, not in this list of
// items.
std::string script(const std::string& notes) {
  Json bash{{"name", "Bash"}, {"input", {{"command", "echo hello-from-bash"}, {"description", "Say hello"}}}};
  Json turns = Json::array({
      Json{{"content", Json::array({Json{{"type", "text"}, {"text", "Let me look at the project."}},
                                    Json{{"type", "thinking"}, {"thinking", "I should look around first."}},
                                    Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", bash["input"]}}})}},
      Json{{"tool_use", {{"name", "Write"}, {"input", {{"file_path", notes}, {"content", "one\n"}}}}}},
      Json{{"tool_use",
            {{"name", "Edit"}, {"input", {{"file_path", notes}, {"old_string", "one"}, {"new_string", "two"}}}}}},
      Json{{"tool_use",
            {{"name", "TaskCreate"}, {"input", {{"subject", "Check the notes"}, {"description", "Again"}}}}}},
      Json{{"tool_use",
            {{"name", "Task"},
             {"input",
              {{"description", "Count files"},
               {"prompt", "Count the files"},
               {"subagent_type", "general-purpose"},
               {"run_in_background", false}}}}}},
      Json{{"subagent", true}, {"tool_use", {{"name", "Bash"}, {"input", {{"command", "ls | wc -l"}}}}}},
      Json{{"subagent", true}, {"text", "There are 2 files."}},
      Json{{"tool_use",
            {{"name", "AskUserQuestion"},
             {"input",
              {{"questions",
                Json::array({Json{{"question", "Which colour?"},
                                  {"header", "Colour"},
                                  {"multiSelect", false},
                                  {"options", Json::array({Json{{"label", "Red"}, {"description", "warm"}},
                                                           Json{{"label", "Blue"}, {"description", "cool"}}})}}})}}}}}},
      Json{{"text", "All done."}},
  });
  return turns.dump();
}

TEST(ClaudeTranscript, RealSessionReadsIntoTheConversation) {
  HostFileService host_files;
  Sandbox box;
  auto proj = box.mkdir("proj");
  auto notes = (proj / "notes.txt").string();
  ASSERT_TRUE(process::run(
      process::Command::shell("git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m init")
          .in(proj.string())));
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), script(notes));
  // The session id is fixed here so that the transcript can be looked up by the same id
  // afterwards. HOME leads to the rig's home, and CLAUDE_CONFIG_DIR is unset because a value
  // inherited from the developer's shell would send the transcript elsewhere.
  auto run = process::run(
      process::Command::argv("bash", {"-l", "-c",
                                      "claude -p 'Do the work.' --session-id 0b5e3c1a-1111-4222-8333-444455556666 "
                                      "--permission-mode acceptEdits --allowedTools 'Bash Write Edit Task TaskCreate'"})
          .in(proj.string())
          .env("HOME", rig->home().string())
          .env("CLAUDE_CODE_ENABLE_TODO_TOOLS", "1")
          .env("CLAUDE_CODE_MAX_RETRIES", "1")
          .unset("CLAUDE_CONFIG_DIR"),
      {.time_limit = std::chrono::minutes(3)});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->success()) << run->out << run->err;

  // So far only the child process had the rig's HOME. The readers run in this process and must
  // resolve the same projects folder, so its environment is changed too, and the caches are
  // dropped before the first read.
  box.set_env("HOME", rig->home().string());
  box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  reset_transcript_caches_for_tests();
  const std::string id = "0b5e3c1a-1111-4222-8333-444455556666";
  auto view = transcript_body(host_files, proj.string(), id, std::nullopt);
  ASSERT_TRUE(view) << "no transcript under " << claude_projects_dir();
  std::vector<std::string> kinds;
  for (const auto& i : view->items) kinds.push_back(i.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "assistant", "work", "agent", "work", "assistant"}));
  const auto& work = view->items[2];
  // The four calls are Bash, Write, Edit and TaskCreate, though each came in a reply of its own or
  // with text; the assertion also guards the index 3 used below.
  ASSERT_EQ(work.tools.size(), 4u);
  EXPECT_EQ(work.tools[0].first, "Bash");
  EXPECT_EQ(work.tools[0].second, "echo hello-from-bash");
  // Thinking becomes a note of the work item rather than an item of its own.
  EXPECT_EQ(work.notes[0], "I should look around first.");
  // The line feed that echo prints is not part of the expected result.
  EXPECT_EQ(work.results[0], "hello-from-bash");
  EXPECT_EQ(work.tools[3].first, "TaskCreate");
  EXPECT_EQ(view->items[3].agent->description, "Count files");
  // The agent item ends the first run of work, so this call opens a new work item instead of
  // becoming a fifth tool of the earlier one.
  EXPECT_EQ(view->items[4].tools[0].first, "AskUserQuestion");
  // Print mode has no questions: the error answers the call.
  EXPECT_TRUE(view->pending_ask.is_null());
  EXPECT_FALSE(view->turn_open);
  EXPECT_TRUE(view->model.has_value());
  EXPECT_GT(view->context_tokens, 0u);
  // Write and Edit name the same path, so they merge into one artifact: two uses are counted,
  // while the action stays that of the Write.
  ASSERT_EQ(view->artifacts.size(), 1u);
  EXPECT_EQ(view->artifacts[0].path, notes);
  EXPECT_EQ(view->artifacts[0].action, "written");
  EXPECT_EQ(view->artifacts[0].count, 2u);

  auto touched = transcript_tool_uses(*local_transcript_path(proj.string(), id), proj.string());
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_EQ(touched[0].path, notes);

  // The content is the file as it is on disk now: Write put "one\n" there and Edit turned it into
  // "two\n".
  auto file = check_listed_artifact(host_files, std::nullopt, notes);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->kind, "text");
  EXPECT_EQ(file->content, "two\n");
  auto diff = artifact_diff_text(host_files, std::nullopt, notes, view->artifacts[0].first);
  // The answer has two layers, an outer one that may hold an error and an inner one that may hold
  // no diff; both are checked before the text is searched.
  ASSERT_TRUE(diff) << diff.error();
  ASSERT_TRUE(*diff);
  EXPECT_NE((*diff)->find("+two"), std::string::npos) << **diff;

  auto agents = list_subagents(host_files, std::nullopt, proj.string(), id);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].description, "Count files");
  // The tool use id ties the listed sub-agent to the agent item in the main transcript.
  EXPECT_EQ(agents[0].tool_use_id, view->items[3].agent->tool_use_id);
  EXPECT_TRUE(agents[0].finished);
  // Its single Bash call is the one step; the closing text adds none.
  EXPECT_EQ(agents[0].steps, 1u);
  EXPECT_EQ(agents[0].last_text, "There are 2 files.");
  // The script sets no agent id, so the one from the listing is used.
  auto sub = read_subagent_transcript(host_files, std::nullopt, proj.string(), id, agents[0].agent_id,
                                      kTranscriptLimit);
  ASSERT_TRUE(sub);
  ASSERT_FALSE(sub->items.empty());
  EXPECT_EQ(sub->items.back().text, "There are 2 files.");
}

}  // namespace
}  // namespace ondrel::session_data
