// The agent's own requests, answered the way an agent sees them: the test
// holds the pipe the application writes its answers to. Permission prompts
// and questions wait for the person; files and terminals go through the
// companion tool's client calls (the stand-in, working in a sandbox folder,
// or a small script where a fault of the tool is played).
#include "features/acp/agent_requests.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/acp/acp_driver.hpp"
#include "features/acp/client_calls.hpp"
#include "features/acp/queen_rules.hpp"
#include "features/acp/terminals.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path standin_binary() { return fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel"; }

// Plays the agent's side of a real session: requests enter through `ask`, answers come back over
// the pipe and are read by `answer`, and what the page would see is collected in `events` and
// `terminal_events`. The emit callback holds a pointer to this object, and `session` is destroyed
// after `mu` and `cv`, so the destructor has to wait for late reports before the members go.
struct Agent {
  testing::Sandbox box;
  SessionPtr session = std::make_shared<AcpSession>();
  UniqueFd to_agent;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events, terminal_events;
  std::string buffered;

  Agent() {
    // The pipe stands for the agent's standard input: the session owns the write end, the test
    // keeps the read end.
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    to_agent.reset(in[0]);
    session->agent_input.reset(in[1]);
    session->ws_session = "ws-1";
    session->agent = "gemini";
    // `cwd` and `project_root` are the same folder, so a relative path in a request and the tool's
    // `--project-root` refer to one place. "../outside.md" therefore lands directly in the
    // sandbox, beside "project".
    session->cwd = box.mkdir("project").string();
    session->project_root = session->cwd;
    session->agent_session_id = "agent-s1";
    session->companion_program = standin_binary().string();
    box.set_env("ONDREL_DATA_DIR", box.mkdir("data").string());
    // The session's events pass through the real `emit_ui_event` first, so the tests see names and
    // payloads as they leave that step, not as the session handed them in.
    session->emit = [this](std::string_view name, const Json& payload) {
      emit_ui_event(
          [this](std::string_view n, const Json& p) {
            // Terminal reports arrive from other threads while the test thread reads the vectors,
            // so both vectors are touched under `mu`. For "agent-event" only the inner `event`
            // object is kept; a terminal report is kept whole.
            std::lock_guard lk(mu);
            if (n == "agent-event") events.push_back(p["event"]);
            if (n == "acp-terminal") terminal_events.push_back(p);
            cv.notify_all();
          },
          name, payload);
    };
  }
  // The terminals' waiters report to this fixture: each terminal's last
  // report, its exit, is waited for before the fixture goes.
  ~Agent() {
    // Commands such as `sleep 600` would outlast the wait below, so they are told to end first.
    kill_session_terminals(*session);
    std::set<std::string> ids;
    {
      // The ids are copied in a scope of their own, so `terminals_mu` is free again before the
      // wait on `mu` begins.
      std::lock_guard lk(session->terminals_mu);
      for (const auto& [id, t] : session->terminals) ids.insert(id);
    }
    std::unique_lock lk(mu);
    // The wait gives up `mu` while it sleeps, which lets the emit callback store the reports being
    // waited for. After 30 seconds the teardown goes on anyway instead of hanging the run.
    cv.wait_for(lk, 30s, [&] {
      size_t ended = 0;
      // Only terminals still in the session's map count. One that was released has left the map,
      // so its exit report is passed over; with no terminals left the condition is 0 >= 0 and the
      // wait ends at once.
      for (const auto& e : terminal_events)
        if (e.value("exited", false) && ids.contains(e.value("terminal_id", ""))) ++ended;
      return ended >= ids.size();
    });
  }

  void scenario(const Json& s) { box.write("data/standin-scenario.json", s.dump()); }
  // The handler runs on the test's own thread. An event it emits before returning can be checked
  // right after `ask`, which the permission and question tests rely on.
  void ask(const Json& id, const std::string& method, const Json& params) {
    handle_agent_request(session, id, method, params);
  }
  // The next answer the application wrote to the agent.
  Json answer() {
    // One deadline covers the whole answer, however many partial reads it takes.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      // The buffer is searched before the pipe is polled, because one read can bring several
      // answers. Polling first would wait on an empty pipe while the next answer already lay in
      // `buffered`.
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        Json j = Json::parse(buffered.substr(0, nl));
        buffered.erase(0, nl + 1);
        return j;
      }
      pollfd p{to_agent.get(), POLLIN, 0};
      // A null Json stands for "no answer". Indexing it with a key gives null again, so a timeout
      // shows up as a failed comparison in the caller and not as a crash.
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      // Each poll lasts at most a second, so the deadline is looked at again even when the pipe
      // stays silent. An interrupted poll takes the same way round.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(to_agent.get(), buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  // Both places an answer could be are checked: bytes already read but not consumed, and the pipe
  // itself, watched for 100 ms. A closed pipe makes poll return more than 0, so it does not pass
  // as silence.
  bool nothing_written() {
    pollfd p{to_agent.get(), POLLIN, 0};
    return buffered.empty() && ::poll(&p, 1, 100) == 0;
  }
  // A copy is returned, so the caller can index it without holding `mu`.
  std::vector<Json> agent_events() {
    std::lock_guard lk(mu);
    return events;
  }
  // Terminal events once the end of `id` has come.
  std::vector<Json> terminal_until_end(const std::string& id) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] {
      // `e` is const, so `[]` needs the key to exist: each terminal event must carry both
      // `terminal_id` and `exited`, the output events included.
      for (const auto& e : terminal_events)
        if (e["terminal_id"] == id && e["exited"] == true) return true;
      return false;
    });
    // The result holds the events of all terminals, and it is returned after a timeout too.
    // Callers therefore check the last event themselves.
    return terminal_events;
  }
};

Json perm_params(Json tool_call, Json options) {
  return Json{{"sessionId", "agent-s1"}, {"toolCall", std::move(tool_call)}, {"options", std::move(options)}};
}
// Id, name and kind differ in each option, so a mix-up between `optionId` and the card's `id`,
// `label` or `kind` cannot go unnoticed.
Json kOptions = Json::array({Json{{"optionId", "ok"}, {"name", "Allow"}, {"kind", "allow_once"}},
                             Json{{"optionId", "no"}, {"name", "Deny"}, {"kind", "reject_once"}}});

// ---- ids and options

TEST(AgentRequestIds, TextIdsKeepSafeCharactersOtherIdsTheirJson) {
  // The blank and the "!" are dropped while "-" and "_" stay. Different ids can thus shrink to one
  // text, which the replacement test further down builds on.
  EXPECT_EQ(request_id_text(Json("a b-c_d!")), "ab-c_d");
  EXPECT_EQ(request_id_text(Json(std::string(60, 'x'))), std::string(40, 'x'));
  EXPECT_EQ(request_id_text(Json(12)), "12");
  EXPECT_EQ(request_id_text(Json(nullptr)), "null");
  // The first "allow_once" entry has no `optionId`. A lookup that moved on to the next entry of
  // that kind would return "later" instead of nothing.
  Json options = Json::array({Json{{"kind", "allow_once"}}, Json{{"kind", "allow_once"}, {"optionId", "later"}},
                              Json{{"kind", "reject_always"}, {"optionId", "r"}}});
  EXPECT_EQ(option_id_of_kind(options, "allow_once"), std::nullopt);  // the first of its kind decides
  EXPECT_EQ(option_id_of_kind(options, "reject_always"), "r");
}

// ---- permission prompts and questions

TEST(AgentPermissions, AskedAnsweredOnceAndAnEmptyChoiceCancels) {
  Agent a;
  // The 3 in the command is not text and is left out of the detail, so `["ls", 3, "-la"]` becomes
  // "ls -la".
  a.ask(7, "session/request_permission",
        perm_params(Json{{"title", "Run"}, {"kind", "execute"}, {"rawInput", {{"command", {"ls", 3, "-la"}}}}},
                    kOptions));
  auto ev = a.agent_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "needs_permission");
  EXPECT_EQ(ev[0]["request_id"], "perm-7");
  EXPECT_EQ(ev[0]["tool"], "Run");
  EXPECT_EQ(ev[0]["detail"], "ls -la");
  EXPECT_EQ(ev[0]["options"][0], (Json{{"id", "ok"}, {"label", "Allow"}, {"kind", "allow_once"}}));
  // The request stays open until the person decides; an answer at this point would settle it on
  // their behalf.
  EXPECT_TRUE(a.nothing_written());

  // The chosen id goes to the agent as given, without being compared with the options offered.
  ASSERT_TRUE(respond_to_request(*a.session, "perm-7", "never-offered"));
  Json r = a.answer();
  // The answer carries the agent's own id, the number 7. The text key "perm-7" is used only
  // between the application and the page.
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["result"], (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "never-offered"}}}}));
  // The first answer used up the entry, so a second click gets an error and the agent does not
  // receive two answers to one id.
  EXPECT_EQ(respond_to_request(*a.session, "perm-7", "ok").error(), "This question was already answered.");
  EXPECT_TRUE(a.nothing_written());

  // With neither title nor command the card falls back to "a tool" and to the first location's
  // path.
  a.ask("x", "session/request_permission", perm_params(Json{{"locations", {{{"path", "/p/a.txt"}}}}}, kOptions));
  EXPECT_EQ(a.agent_events().back()["tool"], "a tool");
  EXPECT_EQ(a.agent_events().back()["detail"], "/p/a.txt");
  ASSERT_TRUE(respond_to_request(*a.session, "perm-x", ""));
  EXPECT_EQ(a.answer()["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
}

TEST(AgentPermissions, TheDetailIsTheCommandElseTheFirstPlace) {
  const Json place = Json::array({Json{{"path", "/p/a.txt"}}});
  // Words are joined with one space, so `["", "ls"]` gives " ls" and `["", ""]` gives " ". That
  // single space is not empty and so still wins over the location. An array without text, an empty
  // string and a bare number yield no command, and the path is shown.
  const std::pair<Json, std::string> cases[] = {
      {Json{"", "ls"}, " ls"},  // every text word joined, empty ones too
      {Json{"", ""}, " "},     {Json::array({1, 2}), "/p/a.txt"}, {Json(""), "/p/a.txt"}, {Json(7), "/p/a.txt"},
  };
  Agent a;
  // All cases share one agent, so each request takes a new id; a repeated id would replace the
  // request before it.
  int id = 0;
  for (const auto& [command, detail] : cases) {
    a.ask(++id, "session/request_permission",
          perm_params(Json{{"rawInput", {{"command", command}}}, {"locations", place}}, kOptions));
    EXPECT_EQ(a.agent_events().back()["detail"], detail) << command;
  }
}

// Ids that give the same key ("dup" and "dup!", or one id sent twice): the
// second request replaces the first, which is dropped unanswered.
TEST(AgentPermissions, ASecondRequestUnderTheSameKeyReplacesTheFirst) {
  const std::pair<Json, Json> cases[] = {{Json("dup"), Json("dup!")}, {Json(7), Json(7)}};
  for (const auto& [first, second] : cases) {
    Agent a;
    a.ask(first, "session/request_permission", perm_params(Json{{"title", "One"}}, kOptions));
    a.ask(second, "session/request_permission", perm_params(Json{{"title", "Two"}}, kOptions));
    // Replacing the first request sends nothing for it, neither a cancel nor an error.
    EXPECT_TRUE(a.nothing_written());
    const std::string key = "perm-" + request_id_text(first);
    ASSERT_TRUE(respond_to_request(*a.session, key, "ok"));
    // For "dup" and "dup!" the answer bears "dup!": the key is shared, but the stored id is the
    // second request's own, unshortened.
    EXPECT_EQ(a.answer()["id"], second);
    // One key holds one entry, so nothing of the first request remains to be answered.
    EXPECT_FALSE(respond_to_request(*a.session, key, "ok"));
    EXPECT_TRUE(a.nothing_written());
  }
}

TEST(AgentPermissions, AKindTheRoleDoesNotUseIsRejectedAtOnce) {
  // The rejection picks an option from those offered. The first case has no "reject_once", so
  // "reject_always" with id "ra" is selected; the second offers no way to reject, so the outcome
  // is "cancelled".
  struct Case {
    Json options;
    Json result;
  } cases[] = {
      {Json::array(
           {Json{{"optionId", "a"}, {"kind", "allow_once"}}, Json{{"optionId", "ra"}, {"kind", "reject_always"}}}),
       Json{{"outcome", {{"outcome", "selected"}, {"optionId", "ra"}}}}},
      {Json::array({Json{{"optionId", "a"}, {"kind", "allow_once"}}}), Json{{"outcome", {{"outcome", "cancelled"}}}}},
  };
  for (const auto& c : cases) {
    Agent a;
    // `kinds` lists what the role does not use: "edit" in it means edit calls are turned down.
    a.session->role_policy = RolePolicy{.name = "Reviewer", .kinds = {"edit"}};
    a.ask(1, "session/request_permission", perm_params(Json{{"title", "Edit main.cpp"}, {"kind", "edit"}}, c.options));
    EXPECT_EQ(a.answer()["result"], c.result);
    auto ev = a.agent_events();
    // The notice is the sole event, so no card was shown for a request that was already decided.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0],
              (Json{{"type", "notice"},
                    {"kind", "role"},
                    {"message", "Rejected \u201cEdit main.cpp\u201d: the Reviewer role does not use edit tools."}}));
    // A rejected request leaves no pending entry, so a late answer from the page finds nothing.
    EXPECT_FALSE(respond_to_request(*a.session, "perm-1", "a"));
  }
}

// A permission's card shows the tool call the permission carries; a call
// the agent announced before under the same id adds nothing to it.
TEST(AgentPermissions, TheCardShowsOnlyTheCallThePermissionCarries) {
  Agent a;
  {
    // This puts the session in the state after an earlier tool call "c1" of kind "edit" was
    // announced.
    std::lock_guard lk(a.session->tool_kinds_mu);
    a.session->tool_kinds["c1"] = "edit";
  }
  // Gemini CLI and Qwen Code offer the standing approval first: every
  // option reaches the card in the agent's order.
  const Json options = Json::array(
      {Json{{"optionId", "proceed_always"}, {"name", "Always Allow"}, {"kind", "allow_always"}},
       Json{{"optionId", "proceed_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
       Json{{"optionId", "cancel"}, {"name", "Reject"}, {"kind", "reject_once"}}});
  // The role does not judge a kind the permission does not name.
  a.session->role_policy = RolePolicy{.name = "Reviewer", .kinds = {"edit"}};
  // The permission carries the id "c1" but no kind. If the remembered "edit" were used, the
  // Reviewer role would reject the request at once and no card would appear.
  a.ask(1, "session/request_permission", perm_params(Json{{"toolCallId", "c1"}}, options));
  auto ev = a.agent_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tool"], "a tool");
  EXPECT_EQ(ev[0]["detail"], "");
  EXPECT_EQ(ev[0]["input"], Json::object());
  EXPECT_EQ(ev[0]["options"], Json::parse(R"([{"id":"proceed_always","label":"Always Allow","kind":"allow_always"},)"
                                          R"({"id":"proceed_once","label":"Allow","kind":"allow_once"},)"
                                          R"({"id":"cancel","label":"Reject","kind":"reject_once"}])"));
  EXPECT_TRUE(a.nothing_written());
  ASSERT_TRUE(respond_to_request(*a.session, "perm-1", "proceed_once"));
  EXPECT_EQ(a.answer()["result"]["outcome"]["optionId"], "proceed_once");
}

TEST(AgentQuestions, OptionsFromTheSchemaAndTheAnswerShapes) {
  // Each case pairs a schema with the buttons it yields and the answer for one reply. "true" for a
  // boolean becomes a JSON true, not text; the 3 in the enum and the `oneOf` entry without `const`
  // make no button. An empty reply declines, and without a schema any reply is accepted with empty
  // content.
  struct Case {
    Json params;
    Json options;
    std::string reply;
    Json result;
  } cases[] = {
      {Json{{"message", "Go on?"}, {"requestedSchema", {{"properties", {{"go", {{"type", "boolean"}}}}}}}},
       Json::array({"true", "false"}), "true", Json{{"action", "accept"}, {"content", {{"go", true}}}}},
      {Json{{"requestedSchema",
             {{"properties", {{"pick", {{"enum", {"red", 3, "blue"}}}}, {"other", {{"type", "string"}}}}}}}},
       Json::array({"red", "blue"}), "blue", Json{{"action", "accept"}, {"content", {{"pick", "blue"}}}}},
      {Json{{"requestedSchema",
             {{"properties", {{"v", {{"oneOf", {{{"const", "a"}}, {{"title", "x"}}, {{"const", "b"}}}}}}}}}}},
       Json::array({"a", "b"}), "", Json{{"action", "decline"}}},
      {Json::object(), Json::array(), "anything", Json{{"action", "accept"}, {"content", Json::object()}}},
  };
  for (const auto& c : cases) {
    Agent a;
    a.ask(12, "elicitation/create", c.params);
    auto ev = a.agent_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["type"], "question");
    // Questions use the prefix "ask-" and permissions "perm-", so the key alone tells the two
    // kinds of request apart.
    EXPECT_EQ(ev[0]["request_id"], "ask-12");
    EXPECT_EQ(ev[0]["options"], c.options) << c.params;
    if (!c.params.contains("message")) {
      EXPECT_EQ(ev[0]["text"], "The agent asks");
    }
    ASSERT_TRUE(respond_to_request(*a.session, "ask-12", c.reply));
    EXPECT_EQ(a.answer()["result"], c.result) << c.params;
  }
}

TEST(AgentRequests, CancelAnswersEveryWaitingRequestOnce) {
  Agent a;
  a.ask(1, "session/request_permission", perm_params(Json{{"title", "Run"}}, kOptions));
  a.ask(2, "elicitation/create", Json{{"message", "Which?"}});
  // Each request is closed in the shape of its own method: a permission gets an outcome object, a
  // question gets an action. The answers come in the order in which the requests were made.
  cancel_pending_requests(*a.session);
  EXPECT_EQ(a.answer(), (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));
  EXPECT_EQ(a.answer(), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"action", "cancel"}}}}));
  EXPECT_EQ(respond_to_request(*a.session, "ask-2", "x").error(), "This question was already answered.");
  EXPECT_TRUE(a.nothing_written());
}

TEST(AgentRequests, UnknownMethodsAndAgentExtensionsAreNotFoundWithoutANote) {
  // Agents send their own methods without the protocol's reserved "_"
  // prefix too (Qwen Code's queue and notices, the Claude adapter's sign-in
  // status): each request gets "Method not found" and nothing reaches the
  // page.
  Agent a;
  const char* methods[] = {"fs/delete", "craft/drainMidTurnQueue", "qwen/notify/compressed", "auth/status_update",
                           "_zed/extension"};
  int id = 3;
  for (const char* method : methods) {
    a.ask(id, method, Json{{"sessionId", "agent-s1"}});
    EXPECT_EQ(a.answer(),
              (Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"error", {{"code", -32601}, {"message", std::string("Method not found: ") + method}}}}))
        << method;
    ++id;
  }
  // Refusals of this kind stay between agent and application; a notice for each would fill the
  // page with messages the person can do nothing about.
  EXPECT_TRUE(a.agent_events().empty());
}

// ---- client calls

struct ScriptCase {
  const char* name;
  const char* body;  // shell commands of the fake companion program
  std::optional<Json> answer;
  int code;
  const char* message;
};

TEST(ClientCalls, TheAnswerIsTheFirstJsonLineAndFaultsBecomeErrors) {
  // Lines that are not JSON are skipped, the first JSON line decides and later ones are ignored.
  // An error's code selects the number, with -32603 for the rest, and its code serves as text when
  // the message is missing. An error the tool reported stands even if it then exits with 3, while
  // a good answer followed by a bad exit is no longer believed. `$$` is the script's own process
  // id; signal 40 is SIGRTMIN+6 because glibc's SIGRTMIN is 34.
  const ScriptCase cases[] = {
      {"progress first",
       "echo working; echo '{\"kind\":\"client.fs_read\",\"content\":\"x\"}'; echo '{\"kind\":\"later\"}'",
       Json{{"kind", "client.fs_read"}, {"content", "x"}}, 0, ""},
      {"not_found padded", "echo '   {\"kind\":\"error\",\"error\":{\"code\":\"not_found\"}}  '", std::nullopt, -32002,
       "Ondrel: not_found"},
      {"no code", "echo '{\"kind\":\"error\",\"error\":{\"message\":\"m\"}}'", std::nullopt, -32603, "Ondrel: m"},
      {"withheld", "echo '{\"kind\":\"error\",\"error\":{\"code\":\"withheld\",\"message\":\"no\"}}'; exit 3",
       std::nullopt, -32000, "Ondrel: no"},
      {"too_large", "echo '{\"kind\":\"error\",\"error\":{\"code\":\"too_large\",\"message\":\"big\"}}'", std::nullopt,
       -32602, "Ondrel: big"},
      {"exit after answer", "echo '{\"kind\":\"client.fs_read\"}'; exit 3", std::nullopt, -32603,
       "Ondrel ended with exit status: 3 after its answer, so the call is not confirmed"},
      {"killed after answer", "echo '{\"kind\":\"client.fs_read\"}'; kill -9 $$", std::nullopt, -32603,
       "Ondrel ended with signal: 9 (SIGKILL) after its answer, so the call is not confirmed"},
      {"real-time signal after answer", "echo '{\"kind\":\"client.fs_read\"}'; kill -40 $$", std::nullopt, -32603,
       "Ondrel ended with signal: 40 (SIGRTMIN+6) after its answer, so the call is not confirmed"},
      {"silent", "exit 0", std::nullopt, -32603, "Ondrel gave no answer"},
      {"never reads its input", "echo '{\"kind\":\"ok\"}'", Json{{"kind", "ok"}}, 0, ""},
  };
  for (const auto& c : cases) {
    Agent a;
    // The script first notes its arguments in "tool.sh.args", beside itself, so they can be
    // compared after it has ended.
    fs::path script = a.box.write("tool.sh", std::string("#!/bin/sh\necho \"$@\" > \"$0.args\"\n") + c.body + "\n");
    ::chmod(script.c_str(), 0755);
    a.session->companion_program = script.string();
    // The scripts do not read their input, and 1 MiB is more than a pipe holds by default on
    // Linux. The call must get past a write that cannot finish and still return the answer.
    auto r = client_call(*a.session, "fs-write", {"--path", "a.txt"}, std::string(1 << 20, 'x'));
    if (c.answer) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The fixed arguments come before the caller's own, and the 1 MiB of content does not appear
    // among them: it travels over standard input.
    EXPECT_EQ(a.box.read("tool.sh.args"), "client fs-write --json --session agent-s1 --agent gemini --project-root " +
                                              a.session->project_root + " --path a.txt\n");
  }
}

TEST(ClientCalls, AWaitThatFailsIsReportedWithTheSystemsText) {
  Agent a;
  fs::path script = a.box.write("tool.sh", "#!/bin/sh\necho '{\"kind\":\"client.fs_read\"}'\n");
  ::chmod(script.c_str(), 0755);
  a.session->companion_program = script.string();
  // An ignored SIGCHLD lets the system collect the child before anyone waits.
  auto before = ::signal(SIGCHLD, SIG_IGN);
  // The script's answer is good, but the wait for its exit fails with ECHILD. Without an exit
  // status the answer is not confirmed, so the call returns an error.
  auto r = client_call(*a.session, "fs-read", {"--path", "a.txt"}, std::nullopt);
  ::signal(SIGCHLD, before);
  // The old SIGCHLD setting is back in place before this check, which leaves the test when it
  // fails. The setting belongs to the whole process and would otherwise reach the tests that
  // follow.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32603);
  EXPECT_EQ(r.error().message, "Ondrel: No child processes");
}

TEST(ClientCalls, ASessionWithoutClientCallsRunsNothing) {
  Agent a;
  // An empty `companion_program` means the session has no client calls. File and terminal requests
  // are then both answered with -32000 and no process is started.
  a.session->companion_program.reset();
  a.ask(1, "fs/read_text_file", Json{{"path", "a.txt"}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32000}, {"message", kNoClientCalls}}));
  a.ask(2, "terminal/create", Json{{"command", "ls"}});
  EXPECT_EQ(a.answer()["error"]["code"], -32000);
  EXPECT_TRUE(a.terminal_events.empty());
}

TEST(ClientCalls, AWriteAnswerMustNameTheFileAndItsBytes) {
  testing::Sandbox box;
  box.write("w/a.txt", "");
  // "w/./a.txt" and "w/a.txt" are different texts for one existing file, so the check has to
  // compare the files and not the strings.
  std::string real = box.path("w/a.txt").string(), dotted = box.path("w/./a.txt").string();
  std::string missing = box.path("w/./b.txt").string();
  auto answer = [](const std::string& path, Json bytes) {
    return Json{{"kind", "client.fs_write"}, {"path", path}, {"bytes", std::move(bytes)}};
  };
  EXPECT_EQ(check_write_answer(answer(real, 0), dotted, 0), std::nullopt);
  // "b.txt" does not exist, so two spellings of its path cannot be shown to be the same file. A
  // tool that claims a write but left no file is caught this way.
  EXPECT_EQ(check_write_answer(answer(box.path("w/b.txt").string(), 0), missing, 0),
            "Ondrel's answer names another file.");
  // -1 and 2.5 are not byte counts and are treated as if no count had been given; 4 is a count,
  // but the wrong one, and is quoted in the message.
  EXPECT_EQ(check_write_answer(answer(real, -1), real, 0), "Ondrel reports no bytes written; 0 were sent.");
  EXPECT_EQ(check_write_answer(answer(real, 2.5), real, 3), "Ondrel reports no bytes written; 3 were sent.");
  EXPECT_EQ(check_write_answer(answer(real, 4), real, 3), "Ondrel reports 4 bytes written; 3 were sent.");
  EXPECT_EQ(check_write_answer(Json{{"kind", "client.fs_read"}}, real, 0), "Ondrel gave no write answer.");
}

// ---- files through the stand-in

TEST(AgentFiles, WritesAndReadsGoThroughTheCompanionTool) {
  Agent a;
  a.ask(1, "fs/write_text_file", Json{{"path", a.session->cwd + "/notes.md"}, {"content", "one\ntwo\nthree\n"}});
  Json written = a.answer();
  // This check has to come first: `[]` on a missing key yields null, so the comparison below would
  // pass for an answer without any result.
  ASSERT_TRUE(written.contains("result"));
  EXPECT_EQ(written["result"], nullptr);
  EXPECT_FALSE(written.contains("error"));
  EXPECT_EQ(a.box.read("project/notes.md"), "one\ntwo\nthree\n");
  a.ask(2, "fs/read_text_file", Json{{"path", a.session->cwd + "/notes.md"}, {"line", 2}, {"limit", 1}});
  EXPECT_EQ(a.answer()["result"], (Json{{"content", "two\n"}}));
  // A negative line and a fractional limit are dropped rather than refused, so the whole file
  // comes back. The relative path is resolved against the project folder.
  a.ask(3, "fs/read_text_file", Json{{"path", "notes.md"}, {"line", -1}, {"limit", 2.5}});
  EXPECT_EQ(a.answer()["result"], (Json{{"content", "one\ntwo\nthree\n"}}));
  a.ask(4, "fs/read_text_file", Json{{"path", "gone.md"}});
  EXPECT_EQ(a.answer()["error"]["code"], -32002);
  a.ask(5, "fs/write_text_file", Json{{"path", "../outside.md"}, {"content", "x"}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32000}, {"message", "Ondrel: outside the project"}}));
  EXPECT_FALSE(fs::exists(a.box.path("outside.md")));
  // Missing content is an error of the request itself. Taking it as empty text would truncate an
  // existing file.
  a.ask(6, "fs/write_text_file", Json{{"path", "a.md"}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32602}, {"message", "content missing"}}));

  bool called = false;
  // The log is searched line by line, so both flags must belong to one call. Finding them shows
  // that the range was handed to the tool as arguments.
  for (const auto& e : testing::read_text(a.box.path("data/standin.log")) | std::views::split('\n')) {
    std::string line(e.begin(), e.end());
    if (line.find("\"--line\",\"2\",\"--limit\",\"1\"") != std::string::npos) called = true;
  }
  EXPECT_TRUE(called);
}

TEST(AgentFiles, AWriteTheToolDoesNotConfirmIsReportedAsSuch) {
  // A wrong count or path comes from a tool that ended well, so the file's state is unknown and
  // the message says so: 3 bytes of "abc" were sent and 4 reported. In the last case the call
  // itself failed on the exit status, and that error is passed on as it is.
  struct Case {
    Json knobs;
    std::string message;
  } cases[] = {
      {Json{{"wrong_bytes", true}},
       "Not confirmed: Ondrel reports 4 bytes written; 3 were sent. The file may or may not be written."},
      {Json{{"wrong_path", true}},
       "Not confirmed: Ondrel's answer names another file. The file may or may not be written."},
      {Json{{"progress", true}, {"exit_after", 2}},
       "Ondrel ended with exit status: 2 after its answer, so the call is not confirmed"},
  };
  for (const auto& c : cases) {
    Agent a;
    a.scenario(Json{{"client_calls", c.knobs}});
    a.ask(1, "fs/write_text_file", Json{{"path", "a.txt"}, {"content", "abc"}});
    EXPECT_EQ(a.answer()["error"], (Json{{"code", -32603}, {"message", c.message}})) << c.knobs;
  }
}

TEST(AgentFiles, ReadOnlyRolesAndOversizedContentAreRefusedBeforeAnyCall) {
  Agent a;
  a.session->role_policy = RolePolicy{.name = "Reviewer", .read_only = true};
  a.ask(1, "fs/write_text_file", Json{{"path", "a.txt"}, {"content", "x"}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32603}, {"message", "The Reviewer role does not write files."}}));
  EXPECT_EQ(a.agent_events().at(0)["message"], "Refused a write to a.txt: The Reviewer role does not write files.");
  // In the Rovur's session the notice names the path as the agent gave it.
  set_queen_rules(QueenRules{.is_queen = [](const std::string& ws) { return ws == "ws-1"; }});
  a.ask(7, "fs/write_text_file", Json{{"path", "notes/plan.md"}, {"content", "x"}});
  EXPECT_EQ(a.answer()["error"]["code"], -32603);
  // The rules are set for the whole process, not for a session, so they are cleared as soon as the
  // request is answered.
  set_queen_rules({});
  EXPECT_EQ(a.agent_events().back()["message"],
            "Refused a write to notes/plan.md: The Reviewer role does not write files.");
  // The code -32002 comes from the tool, so the read got past the read-only role; the log check at
  // the end of this test confirms it.
  a.ask(2, "fs/read_text_file", Json{{"path", "missing.txt"}});
  EXPECT_EQ(a.answer()["error"]["code"], -32002);  // reads are never the role's business

  a.session->role_policy = RolePolicy{};
  // One byte over the limit is refused, while exactly `kMaxWriteBytes`, sent next, is written in
  // full.
  a.ask(3, "fs/write_text_file", Json{{"path", "big.txt"}, {"content", std::string(kMaxWriteBytes + 1, 'x')}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32602}, {"message", "The content is larger than 16 MB"}}));
  a.ask(4, "fs/write_text_file", Json{{"path", "big.txt"}, {"content", std::string(kMaxWriteBytes, 'x')}});
  Json big = a.answer();
  EXPECT_TRUE(big.contains("result") && big["result"].is_null()) << big;
  EXPECT_EQ(fs::file_size(a.box.path("project/big.txt")), kMaxWriteBytes);
  EXPECT_FALSE(testing::read_text(a.box.path("data/standin.log")).find("missing") == std::string::npos);
}

TEST(AgentFiles, TheRovursFolderGetsNoProjectIdentity) {
  testing::Sandbox box;
  fs::path home = box.mkdir("queen");
  box.mkdir("elsewhere");
  // The links run both ways: "out" lies in the folder but leads away from it, "into" lies outside
  // but leads back in.
  fs::create_directory_symlink(box.path("elsewhere"), home / "out");
  fs::create_directory_symlink(home, box.path("into"));
  set_queen_rules(QueenRules{.is_queen = [](const std::string& ws) { return ws == "queen-1"; }});
  // Names are compared without regard to case. ".git" is refused at any depth, manifests such as
  // "package.json" only at the top. Paths are resolved first: "sub/../.git/config" is refused,
  // "out/.git/config" ends up elsewhere and is allowed, and "into/go.mod" is really the folder's
  // own go.mod and is refused. Whether a path may leave the folder at all is not decided here.
  const std::pair<std::string, bool> cases[] = {
      {"notes/plan.md", true},         {".git/config", false},    {"sub/.Git/HEAD", false},
      {"sub/../.git/config", false},   {"Package.json", false},   {"sub/package.json", true},
      {"../elsewhere/notes.md", true}, {"out/.git/config", true}, {(box.path("into") / "go.mod").string(), false},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(!queen_write_check("queen-1", home.string(), path).has_value(), allowed) << path;
  EXPECT_EQ(*queen_write_check("queen-1", home.string(), "Go.Mod"),
            "Not in the Rovur's folder: Go.Mod would give it a project identity (her memory stays private).");
  // For a session that the predicate does not name, the check has no objection, even to
  // ".git/config".
  EXPECT_FALSE(queen_write_check("other", home.string(), ".git/config"));
  set_queen_rules({});
}

// ---- terminals

TEST(AgentTerminals, ACommandRunsThroughTheToolAndItsEndIsPublished) {
  Agent a;
  // There is no `args`, so the command runs through a shell, which is what expands `$GREETING`.
  // The second variable tries to overwrite the session id the application manages.
  a.ask(1, "terminal/create",
        Json{{"command", "echo hi; echo \"$GREETING\""},
             {"env",
              {{{"name", "GREETING"}, {"value", "secret-value"}}, {{"name", "ONDREL_SESSION_ID"}, {"value", "x"}}}}});
  EXPECT_EQ(a.answer()["result"], (Json{{"terminalId", "term-1"}}));
  // The answer comes once the command has ended, so the output read next is complete and carries
  // an `exitStatus`.
  a.ask(2, "terminal/wait_for_exit", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["result"], (Json{{"exitCode", 0}, {"signal", nullptr}}));
  a.ask(3, "terminal/output", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["result"], (Json{{"output", "hi\nsecret-value\n"},
                                        {"truncated", false},
                                        {"exitStatus", {{"exitCode", 0}, {"signal", nullptr}}}}));
  // The end is published on another thread and may come after the answer to `wait_for_exit`, so it
  // is waited for separately.
  auto ev = a.terminal_until_end("term-1");
  // At least three events are needed: one that names the command, one with output, and the end,
  // which has empty data.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front()["command"], "echo hi; echo \"$GREETING\"");
  EXPECT_EQ(ev.back(), (Json{{"ws_session", "ws-1"},
                             {"terminal_id", "term-1"},
                             {"data", ""},
                             {"exited", true},
                             {"exit_code", 0},
                             {"signal", nullptr}}));
  std::string log = testing::read_text(a.box.path("data/standin.log"));
  // No limit was requested, so the default of 1048576 bytes is passed. The "--" keeps the
  // command's own words from being read as the tool's flags.
  EXPECT_NE(log.find("\"--env\",\"GREETING=[withheld]\",\"--output-byte-limit\",\"1048576\",\"--\",\"/bin/sh\",\"-c\""),
            std::string::npos)
      << log;
  // The agent's own session id reaches the tool neither as an argument nor
  // in its environment (the stand-in's log names the variable either way).
  EXPECT_EQ(log.find("ONDREL_SESSION_ID="), std::string::npos);
  EXPECT_EQ(log.find("\"ONDREL_SESSION_ID\":\"x\""), std::string::npos);

  // Releasing forgets the terminal, so the next request for "term-1" gets "unknown terminal". A
  // kill leaves the entry in place.
  a.ask(4, "terminal/release", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["result"], Json::object());
  a.ask(5, "terminal/output", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32602}, {"message", "unknown terminal term-1"}}));
  a.ask(6, "terminal/kill", Json::object());
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32602}, {"message", "terminalId missing"}}));
}

TEST(AgentTerminals, TheToolsFaultsShowInTheOutputAndTheExit) {
  // A missing final answer keeps the output, adds a note and reports exit code 1; a refusal is
  // shown as output with code 126. In the last case the 15 letters a to o meet a limit of 10, so
  // the oldest five go and "fghijklmno" remains, while exit code 4 is kept.
  struct Case {
    Json knobs;
    Json create;
    std::string output;
    Json exit;
  } cases[] = {
      {Json{{"no_final", true}}, Json{{"command", "echo"}, {"args", {"hi"}}},
       "hi\n\n[Ondrel gave no final answer for this command: its exit is not confirmed.]\n",
       Json{{"exitCode", 1}, {"signal", nullptr}}},
      {Json{{"refuse", "not here"}}, Json{{"command", "ls"}}, "Ondrel refused this command: not here\n",
       Json{{"exitCode", 126}, {"signal", nullptr}}},
      {Json{{"non_utf8", true}, {"progress", true}},
       Json{{"command", "printf abcdefghijklmno; exit 4"}, {"outputByteLimit", 10}}, "fghijklmno",
       Json{{"exitCode", 4}, {"signal", nullptr}}},
  };
  for (const auto& c : cases) {
    Agent a;
    a.scenario(Json{{"client_calls", c.knobs}});
    a.ask(1, "terminal/create", c.create);
    EXPECT_EQ(a.answer()["result"]["terminalId"], "term-1");
    a.ask(2, "terminal/wait_for_exit", Json{{"terminalId", "term-1"}});
    EXPECT_EQ(a.answer()["result"], c.exit) << c.knobs;
    a.ask(3, "terminal/output", Json{{"terminalId", "term-1"}});
    EXPECT_EQ(a.answer()["result"]["output"], c.output) << c.knobs;
  }
}

TEST(AgentTerminals, KillEndsARunningCommandAndARoleWithoutExecuteRunsNothing) {
  Agent a;
  a.ask(1, "terminal/create", Json{{"command", "sleep"}, {"args", {"600"}}});
  EXPECT_EQ(a.answer()["result"]["terminalId"], "term-1");
  a.ask(2, "terminal/output", Json{{"terminalId", "term-1"}});
  // A command that is still running has no `exitStatus` key at all, which is how the agent tells
  // it from a finished one.
  EXPECT_FALSE(a.answer()["result"].contains("exitStatus"));
  a.ask(3, "terminal/kill", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["result"], Json::object());
  a.ask(4, "terminal/wait_for_exit", Json{{"terminalId", "term-1"}});
  Json exit = a.answer()["result"];
  // Whether the end shows as a code or as a signal depends on how the command went down, so either
  // is accepted.
  EXPECT_TRUE(exit["exitCode"].is_number() || exit["signal"].is_string()) << exit;
  // Killing a command that has already ended is answered like the first kill, since the agent
  // cannot know which came first.
  a.ask(5, "terminal/kill", Json{{"terminalId", "term-1"}});
  EXPECT_EQ(a.answer()["result"], Json::object());

  a.session->role_policy = RolePolicy{.name = "Reviewer", .kinds = {"execute"}};
  a.ask(6, "terminal/create", Json{{"command", "rm"}, {"args", {"-rf", "x"}}});
  EXPECT_EQ(a.answer()["error"], (Json{{"code", -32603}, {"message", "The Reviewer role does not run commands."}}));
  // The notice names the program but leaves out its arguments "-rf x".
  EXPECT_EQ(a.agent_events().back()["message"], "Refused `rm`: The Reviewer role does not run commands.");
}

// A stopping session asks its commands to end (TERM, not KILL) and keeps
// their entries, so their ends can still be read.
TEST(AgentTerminals, AStopAsksEachCommandToEndAndKeepsItsEntry) {
  Agent a;
  a.ask(1, "terminal/create", Json{{"command", "sleep"}, {"args", {"600"}}});
  EXPECT_EQ(a.answer()["result"]["terminalId"], "term-1");
  kill_session_terminals(*a.session);
  auto events = a.terminal_until_end("term-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["exited"], true);
  // A missing or null signal passes too, as a command that ends with an exit code has none to
  // report.
  EXPECT_NE(events.back().value("signal", Json()), "SIGKILL") << events.back();
  a.ask(2, "terminal/output", Json{{"terminalId", "term-1"}});
  EXPECT_TRUE(a.answer()["result"].contains("exitStatus"));
}

TEST(AgentTerminals, TheReaderEndsLinesAtLineFeedsAndKeepsALastLinesBytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string_view sent = "crlf\r\nlf\n\r\nlast\r";
  // The few bytes fit into the pipe, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(write_end.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The reader runs on this same thread and stops at the end of the input; with the write end
  // still open it would block forever.
  write_end.reset();
  AcpTerminal t;
  t.limit = 1000;
  std::vector<std::string> shown;
  terminal_output_reader([&](std::string_view, const Json& e) { shown.push_back(e["data"].get<std::string>()); }, t,
                         std::move(read_end));
  // A carriage return is removed only in front of a line feed. "last\r" has no line feed, so its
  // "\r" counts as content, and the reader adds the "\n" that ends the line.
  EXPECT_EQ(shown, (std::vector<std::string>{"crlf\n", "lf\n", "\n", "last\r\n"}));
  EXPECT_EQ(terminal_text(t), "crlf\nlf\n\nlast\r\n");
}

TEST(AgentTerminals, CommandWordsLimitsAndTheOutputCut) {
  auto words = [](Json params) { return exec_plan(params)->words; };
  // Without `args` the text is a shell line. With `args` the command is one program name, even
  // with a blank in it, so "my prog" is not split.
  EXPECT_EQ(words(Json{{"command", "ls -la"}}), (std::vector<std::string>{"/bin/sh", "-c", "ls -la"}));
  EXPECT_EQ(words(Json{{"command", "ls"}, {"args", {"-la"}}}), (std::vector<std::string>{"ls", "-la"}));
  EXPECT_EQ(words(Json{{"command", "my prog"}, {"args", {"x"}}}), (std::vector<std::string>{"my prog", "x"}));
  // 10 and 0 are taken as they are, 5000000 is cut down to 1048576, and a negative, fractional or
  // text value counts as not given and gets the default.
  for (auto [given, limit] : std::vector<std::pair<Json, uint64_t>>{
           {10, 10}, {5000000, 1048576}, {-1, 1048576}, {2.5, 1048576}, {"10", 1048576}, {0, 0}})
    EXPECT_EQ(exec_plan(Json{{"command", "ls"}, {"outputByteLimit", given}})->limit, limit) << given;

  AcpTerminal t;
  t.limit = 3;
  // The text is 5 bytes long and the limit 3. The last 3 bytes start in the middle of the first
  // "é", so that stray byte goes as well and 2 bytes remain.
  append_terminal_output(t, "a\xc3\xa9\xc3\xa9");
  EXPECT_EQ(terminal_text(t), "\xc3\xa9");
  EXPECT_TRUE(t.truncated);
  AcpTerminal f;
  f.limit = 4;
  // An empty string means an output line without data; `nullopt` is returned for the final answer,
  // which has nothing to show as new output.
  EXPECT_EQ(terminal_output_line(f, R"({"kind":"client.exec.output","data":""})"), "");
  EXPECT_EQ(terminal_output_line(f, R"({"kind":"client.exec","output":"0123456789","truncated":false,"exit_code":0})"),
            std::nullopt);
  EXPECT_EQ(terminal_text(f), "0123456789");  // the final answer replaces the output as it comes
  EXPECT_FALSE(f.truncated);
  EXPECT_EQ(f.final_answer->code, 0);
  // A cut output stays marked as cut whatever the final answer says.
  (void)terminal_output_line(t, R"({"kind":"client.exec","output":"xy","truncated":false,"exit_code":0})");
  EXPECT_EQ(terminal_text(t), "xy");
  EXPECT_TRUE(t.truncated);

  // Many short lines under a full limit: the newest bytes, whole lines.
  AcpTerminal many;
  // 200000 lines of 2 bytes make 400000 bytes, four times the limit. The last number is 199999, so
  // the text ends in "8\n9\n".
  many.limit = 100000;
  for (int i = 0; i < 200000; ++i) append_terminal_output(many, std::to_string(i % 10) + "\n");
  std::string kept = terminal_text(many);
  EXPECT_EQ(kept.size(), 100000u);
  EXPECT_EQ(kept.substr(kept.size() - 4), "8\n9\n");
  // The store may run past the limit between cuts, here up to 200000 + 65536 = 265536 bytes. That
  // is less than the 400000 appended, so old output must have been dropped along the way and not
  // just hidden by `terminal_text`.
  EXPECT_LE(many.output.size(), 2 * many.limit + (64u << 10));
}

}  // namespace
}  // namespace ondrel::acp
