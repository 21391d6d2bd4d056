/*
 * Checks how an Orchestrator conversation on an ACP agent is briefed, gets its permission requests
 * answered, has its commands checked and has its tool calls held for the person. Conversations
 * live in process-wide state keyed by session id, so the tests register their own ids through a
 * scoped helper and use unregistered ids to show how outsiders are treated. An empty result means
 * no objection from the command check and the tool gate, but no automatic answer from the
 * permission check. The gate blocks its caller until it is settled, so the tests answer it from a
 * second thread.
 */
#include "features/orchestrator/queen_agent.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "features/agents/queen_agents.hpp"
#include "features/agents/session_commands.hpp"
#include "support/eventually.hpp"

using namespace ondrel;
using namespace std::chrono_literals;

namespace {

// An Orchestrator conversation on an ACP agent for the test's length.
struct QueenOn {
  std::string id;
  QueenOn(std::string session, std::string agent, bool ask) : id(std::move(session)) {
    add_queen_agent(id, agent, ask);
  }
  // Runs even when an ASSERT leaves the test early, so the id does not stay registered for a later
  // test in the same process.
  ~QueenOn() { forget_queen_agent(id); }
};

Json permission(const std::string& title, const std::string& kind, Json options) {
  return Json{{"toolCall", {{"title", title}, {"kind", kind}}}, {"options", options}};
}
// The ids differ from the kinds, so a result of "ok" shows that the option was picked by its kind
// and returned by its id.
const Json kBoth = Json::parse(R"([{"optionId":"ok","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}])");

}  // namespace

TEST(QueenAgent, BriefGoesBeforeTheFirstPromptOnly) {
  // The launch context outlives a test and the first one set wins, so a leftover context would
  // make the next line a no-op.
  clear_launch_context();
  set_launch_context(QueenLaunchContext{"/tmp/q", "/tmp/q/queen-mcp.json", "BRIEF"});
  // A later context changes nothing.
  set_launch_context(QueenLaunchContext{"/tmp/other", "/tmp/other/queen-mcp.json", "OTHER"});
  EXPECT_EQ(orchestrator_folder(), "/tmp/q");
  QueenOn q("c0ffee-01", "gemini", false);
  const std::string first = queen_acp_brief(q.id, "hello");
  EXPECT_TRUE(first.starts_with("<cloud-brief>\n")) << first;
  EXPECT_TRUE(first.ends_with("\n</cloud-brief>\n\nhello"));
  EXPECT_NE(first.find("You run on Gemini CLI over the Agent Client Protocol"), std::string::npos) << first;
  // The first prompt used up the brief; from then on the text passes through unchanged.
  EXPECT_EQ(queen_acp_brief(q.id, "again"), "again");
  QueenOn unknown("c0ffee-02", "no-such-agent", false);
  // An agent id without a known display name appears in the brief as it was given.
  EXPECT_NE(queen_acp_brief(unknown.id, "x").find("You run on no-such-agent over"), std::string::npos);
  QueenOn resumed("c0ffee-03", "gemini", false);
  // With this flag set, even the first prompt of the conversation goes out without the brief.
  set_queen_agent_fresh(resumed.id, true);
  EXPECT_EQ(queen_acp_brief(resumed.id, "x"), "x");
  EXPECT_EQ(queen_acp_brief("not-a-queen", "x"), "x");
  clear_launch_context();
}

// Ask-first is on here, yet matching tools are still answered without the person. Title and kind
// must both fit: the same cloud_overview title passes as "read" but not as "edit", and a
// cloud_tasks title that names another server gets no answer.
TEST(QueenAgent, HerOwnToolsAreAllowedAtOnce) {
  QueenOn q("c0ffee-11", "gemini", true);
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud_overview (cloud MCP server)", "read", kBoth)), "ok");
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud_overview (cloud MCP server)", "edit", kBoth)), std::nullopt);
  EXPECT_EQ(queen_acp_permission(q.id, permission("mcp__cloud__cloud_tasks", "other", kBoth)), "ok");
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud_tasks (other server)", "read", kBoth)), std::nullopt);
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud tasks", "read", kBoth)), std::nullopt);
  EXPECT_EQ(queen_acp_permission(q.id, permission("Bash", "read", kBoth)), std::nullopt);
  // A lasting allow is chosen when the agent offers no one-time allow; with only a reject option,
  // as in the next check, nothing is chosen.
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud_tasks", "read",
                                                  Json::parse(R"([{"optionId":"al","kind":"allow_always"}])"))),
            "al");
  EXPECT_EQ(queen_acp_permission(q.id, permission("cloud_tasks", "read",
                                                  Json::parse(R"([{"optionId":"no","kind":"reject_once"}])"))),
            std::nullopt);
  EXPECT_EQ(queen_acp_permission("other-session", permission("cloud_tasks", "read", kBoth)), std::nullopt);
}

TEST(QueenAgent, CommandsThatWouldMakeHerFolderAProject) {
  QueenOn q("c0ffee-21", "gemini", false);
  const std::string git = "Not in the Rovur's folder: no git repository there (her memory stays private).";
  const std::string vault =
      "Not in the Rovur's folder: only the person links it to a vault (Settings \u203a Rovur's memory).";
  // The words are one command's argument list, and an empty refusal means it may run. The check
  // has to find the subcommand behind options and nested shells: in "git -c init status" the word
  // init is the value of -c, so the subcommand is status and nothing is refused, while "git -C /y
  // init" is refused because /y belongs to -C.
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> refusal;
  } cases[] = {
      {{"cd", "/x", "&&", "git", "-C", "/y", "init"}, git},
      {{"bash", "-c", "cd x; /usr/bin/git init"}, git},
      {{"'git'", "init"}, git},
      // One command line from the agent runs through sh: its quotes are the shell's.
      {{"/bin/sh", "-c", "bash -lc \"git init\""}, git},
      {{"git", "status"}, std::nullopt},
      {{"git", "-c", "init", "status"}, std::nullopt},
      {{"ondrel", "cloud", "tasks"}, std::nullopt},
      {{"ONDREL", "cloud", "--yes", "link"}, vault},
      {{"echo", "x", "|", "ondrel", "cloud", "sync"}, vault},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(queen_command_check(q.id, c.words), c.refusal) << shown;
  }
  // The same command that is refused above passes for an id that is not a registered conversation.
  EXPECT_EQ(queen_command_check("someone-else", {"git", "init"}), std::nullopt);
}

TEST(QueenAgent, GateAsksThePersonWhenAskFirstIsOn) {
  std::vector<Json> events;
  std::mutex mu;
  QueenGateIo io;
  io.emit_agent_event = [&](const Json& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  int asked_page = 0;
  // The page never gives an answer here, so a verdict can come only from answer_gate_question, the
  // end of the conversation or the time limit.
  io.ask_permit = [&](const Json&) -> std::expected<Json, std::string> {
    ++asked_page;
    return std::unexpected("The app did not answer in time.");
  };
  {
    // With ask-first off, the call that is gated further down goes through at once. The scope ends
    // this conversation before the next one starts.
    QueenOn off("c0ffee-31", "gemini", false);
    EXPECT_EQ(queen_agent_tool_call(off.id, "cloud_close_session", Json::object(), io), std::nullopt);
  }
  QueenOn q("c0ffee-32", "gemini", true);
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_overview", Json::object(), io), std::nullopt);
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_message_session", Json{{"answers", {{"a", 1}}}}, io), std::nullopt);
  EXPECT_EQ(asked_page, 0);
  // Unknown callers are refused while an Orchestrator runs on an ACP agent.
  EXPECT_EQ(queen_agent_tool_call("stranger", "cloud_overview", Json::object(), io),
            "This call does not come from a Rovur conversation of this app.");
  note_terminal_queen("terminal-queen");
  EXPECT_EQ(queen_agent_tool_call("terminal-queen", "cloud_overview", Json::object(), io), std::nullopt);
  drop_terminal_queen("terminal-queen");

  // Answers the gate question as soon as one waits.
  auto answer_when_asked = [&](const std::string& option) {
    // The option is captured by copy because the thread outlives the call whose parameter refers
    // to a temporary string.
    return std::thread([&, option] {
      decltype(queen_gate_ids_of(q.id)) ids;
      if (!ondrel::testing::eventually([&] { return !(ids = queen_gate_ids_of(q.id)).empty(); }, 60s, 10ms)) return;
      // A question belongs to its conversation: an answer under another session id is turned down
      // and leaves the question open for the valid answer that follows.
      EXPECT_EQ(answer_gate_question("c0ffee-31", ids[0], "allow").error(), "This question was already answered.");
      EXPECT_EQ(answer_gate_question(q.id, ids[0], option), GateAnswer::done);
      EXPECT_EQ(answer_gate_question(q.id, ids[0], option).error(), "This question was already answered.");
    });
  };
  // The summary takes the first line of the title, then the prompt cut from 250 to 199 characters
  // plus an ellipsis, whatever the order of the arguments. The number and the object add nothing
  // to it.
  Json args{{"prompt", std::string(250, 'p')}, {"title", "first\nsecond"}, {"count", 3}, {"cwd", {{"a", 1}}}};
  auto t = answer_when_asked("deny");
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_start_session", args, io), "The person declined this action.");
  t.join();
  EXPECT_EQ(asked_page, 1);
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0];
  EXPECT_EQ(e["ws_session"], q.id);
  EXPECT_EQ(e["driver"], "acp");
  EXPECT_TRUE(e["raw"].is_object() && e["raw"].contains("cloud_gate")) << e["raw"].dump();
  EXPECT_EQ(e["event"]["request_id"], "cloud-gate-1");  // the process's first gate
  EXPECT_EQ(e["event"]["detail"], "first \u00b7 " + std::string(199, 'p') + "\u2026");
  EXPECT_EQ(
      e["event"]["options"].dump(),
      R"([{"id":"allow","label":"Allow","kind":"allow_once"},{"id":"deny","label":"Deny","kind":"reject_once"}])");
  // The earlier thread was joined above; assigning to a thread that is still joinable would
  // terminate the process.
  t = answer_when_asked("allow");
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_close_session", Json::object(), io), std::nullopt);
  t.join();
  // Ending the conversation declines what still waits.
  std::thread ender([&] {
    ondrel::testing::eventually([&] { return !queen_gate_ids_of(q.id).empty(); }, 60s, 10ms);
    forget_queen_agent(q.id);
  });
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_close_session", Json::object(), io), "The person declined this action.");
  ender.join();
  // The ender thread removed the registration, so the id is added again for the time-out check.
  add_queen_agent(q.id, "gemini", true);
  // No answer in time.
  io.wait = 50ms;
  EXPECT_EQ(queen_agent_tool_call(q.id, "cloud_close_session", Json::object(), io),
            "The person did not answer in time; nothing was done.");
  // A question that timed out is withdrawn, so no late answer can reach it.
  EXPECT_TRUE(queen_gate_ids_of(q.id).empty());
  // An id that is no gate question gives a plain value, not an error, so a caller can tell it from
  // a gate that was already answered.
  EXPECT_EQ(answer_gate_question(q.id, "perm-1", "allow"), GateAnswer::not_a_gate);
}

// The limit counts the ellipsis: 200 characters stay whole, while 201 become 199 plus the
// ellipsis, again 200. Values are trimmed first, and blank or non-string ones are skipped, which
// leaves "hi" in the last check.
TEST(QueenGateSummary, CutsATextLongerThan200To199AndAnEllipsis) {
  EXPECT_EQ(gate_summary(Json{{"name", std::string(200, 'n')}}), std::string(200, 'n'));
  EXPECT_EQ(gate_summary(Json{{"name", std::string(201, 'n')}}), std::string(199, 'n') + "\u2026");
  EXPECT_EQ(gate_summary(Json{{"text", "  hi  "}, {"name", " "}, {"role", 3}}), "hi");
}
