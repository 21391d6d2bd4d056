// The ACP driver against a real agent on the protocol's official SDK
// (tests/acp/agent.mjs), which plays a scenario file and logs what it gets;
// its log also says whether each message we sent fits the protocol's schema.
#include "features/acp/acp_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/login_env.hpp"
#include "features/acp/role_rules.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::acp {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::Sandbox;

const std::string kAgentScript = std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/acp/agent.mjs";

// Collects what the driver emits, for any session. The state is shared with
// the sink, so a reader thread that reports an agent's end after the test
// has moved on still finds it.
class Events {
  // `mu` guards `all`, which a driver's thread fills while the test reads. Events are appended in
  // order of arrival and stay for the life of the collector, so indexes and counts run from the
  // start of a session.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> all;
  };

 public:
  Events() {
    // The lambda holds its own shared pointer, not `this`, because the driver may call it after
    // the collector is gone. Waiters are woken for other event names too and then find nothing
    // new.
    set_acp_event_sink([s = state_](std::string_view name, const Json& payload) {
      std::lock_guard lk(s->mu);
      if (name == "agent-event") s->all.push_back(payload);
      s->cv.notify_all();
    });
  }

  // Waits until an event of the session matches.
  bool wait_for(const std::string& ws, const std::function<bool(const Json&)>& match) {
    std::unique_lock lk(state_->mu);
    // The whole list is searched again at each wake, so an event that came before the wait began
    // counts as well. The 90 s are an upper bound for a slow machine; a match returns at once.
    return state_->cv.wait_for(lk, 90s, [&] {
      for (const auto& e : state_->all)
        if (e["ws_session"] == ws && match(e["event"])) return true;
      return false;
    });
  }
  // Waits until the session has had `count` events of the type.
  bool wait_type(const std::string& ws, const std::string& type, size_t count = 1) {
    // `count` is a total since the session began and not since this call: to wait for the end of a
    // third turn, ask for 3.
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, 90s, [&] {
      size_t seen = 0;
      for (const auto& e : state_->all)
        if (e["ws_session"] == ws && e["event"]["type"] == type) ++seen;
      return seen >= count;
    });
  }
  // Returns a copy made under the lock, so the caller can index and walk it while later events
  // still arrive.
  std::vector<Json> of(const std::string& ws) {
    std::lock_guard lk(state_->mu);
    std::vector<Json> out;
    for (const auto& e : state_->all)
      if (e["ws_session"] == ws) out.push_back(e);
    return out;
  }
  std::vector<std::string> types(const std::string& ws) {
    // Works on the copy that `of` returns; holding the lock here as well would block on the same
    // mutex.
    std::vector<std::string> out;
    for (const auto& e : of(ws)) out.push_back(e["event"]["type"].get<std::string>());
    return out;
  }

 private:
  // Built by this initialiser before the constructor's body runs, which is where the sink takes
  // its share of it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One agent with its own folder, scenario and log. It is an aggregate, so a test names just `ws`;
// each run needs a session name of its own, because a collector can hold the events of several.
struct AgentRun {
  Sandbox box;
  std::string ws;
  // Members are initialised in the order they are declared, so `box` must stay above this line,
  // which asks it for a path.
  std::filesystem::path log = box.path("agent.log");

  // Writes the scenario and gives a start request that differs from a real one in its program:
  // node runs the test agent under the Gemini name. That name matters later, as sign-in texts say
  // Gemini CLI and failures name the provider `google`.
  AcpStartRequest request(const Json& scenario) {
    box.write("scenario.json", scenario.dump());
    AcpStartRequest r;
    r.ws_session = ws;
    r.agent = "gemini";
    r.agent_name = "Gemini CLI";
    r.program = "node";
    r.args = {kAgentScript, box.path("scenario.json").string()};
    // Tells the agent where to log; `logged` reads the same path back.
    r.env_first = {{"ACP_LOG", log.string()}};
    // The folder has to exist, since the driver refuses a start in one that does not.
    r.cwd = box.mkdir("project").string();
    return r;
  }
  // The agent's log lines.
  std::vector<Json> logged() {
    std::vector<Json> out;
    // The file is read anew at each call. A test waits for an event, or stops the agent, before it
    // relies on what is in here.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> received(const std::string& method) {
    std::vector<Json> out;
    // `in` marks a message that the agent got from the driver; other lines record its start, its
    // answers and schema errors. The order of arrival is kept, so index 0 is the first such
    // request.
    for (const auto& l : logged())
      if (l.contains("in") && l["in"].value("method", "") == method) out.push_back(l["in"]);
    return out;
  }
  std::vector<Json> schema_errors() {
    std::vector<Json> out;
    // The agent logs an error for a message of ours that does not fit the schema, so an empty list
    // is the wanted result.
    for (const auto& l : logged())
      if (l.contains("schema_error")) out.push_back(l);
    return out;
  }
};

// The agent starts in `default` and also has `plan`, the mode a read-only role moves it to in the
// role test.
Json modes_json() {
  return Json{{"currentModeId", "default"},
              {"availableModes",
               Json::array({Json{{"id", "default"}, {"name", "Default"}}, Json{{"id", "plan"}, {"name", "Plan"}}})}};
}

TEST(AcpDriver, MainRoadOpensPromptsStreamsCancelsAndStops) {
  Events events;
  AgentRun run{.ws = "acp-main"};
  // Three of these four variables must not reach the agent; `CLAUDE_CONFIG_DIR` is the one to be
  // passed on. The end of the test looks for all four in the environment the agent logged.
  run.box.set_env("CLAUDECODE", "1");
  run.box.set_env("CLAUDE_CODE_ENTRYPOINT", "cli");
  run.box.set_env("CLAUDE_CONFIG_DIR", "/tmp/claude-config");
  run.box.set_env("ONDREL_EXEC_DEPTH", "2");
  // Three turns, one for each prompt that is sent: the first streams updates, writes two lines
  // that are not messages and asks for permission, the second runs until it is cancelled, and the
  // third just ends.
  Json scenario{
      {"modes", modes_json()},
      {"turns",
       Json::array(
           {Json{{"updates",
                  Json::array({Json{{"sessionUpdate", "agent_thought_chunk"},
                                    {"content", Json{{"type", "text"}, {"text", "thinking"}}}},
                               Json{{"sessionUpdate", "agent_message_chunk"},
                                    {"content", Json{{"type", "text"}, {"text", "Hello"}}}},
                               Json{{"sessionUpdate", "tool_call"},
                                    {"toolCallId", "t1"},
                                    {"title", "Edit a.rs"},
                                    {"kind", "edit"},
                                    {"status", "in_progress"}},
                               Json{{"sessionUpdate", "tool_call_update"},
                                    {"toolCallId", "t1"},
                                    {"status", "completed"},
                                    {"content", Json::array({Json{{"type", "diff"}, {"path", "a.rs"}, {"newText", "x"}},
                                                             Json{{"type", "terminal"}, {"terminalId", "term-1"}}})}},
                               Json{{"sessionUpdate", "plan"},
                                    {"entries", Json::array({Json{{"content", "Write it"},
                                                                  {"status", "in_progress"},
                                                                  {"priority", "high"}}})}}})},
                 {"oddLines", Json::array({"this is not json", ""})},
                 {"permission",
                  Json{{"toolCall", Json{{"toolCallId", "t2"}, {"title", "Run"}}},
                       {"options",
                        Json::array({Json{{"optionId", "ok"}, {"name", "Allow"}, {"kind", "allow_once"}}})}}}},
            Json{{"updates", Json::array({Json{{"sessionUpdate", "agent_message_chunk"},
                                               {"content", Json{{"type", "text"}, {"text", "Working"}}}}})},
                 {"waitForCancel", true}},
            Json::object()})}};
  auto request = run.request(scenario);
  // With no saved session to continue, the driver opens a new one, which the agent names `sess-1`.
  request.resume_id = std::nullopt;
  auto started = acp_start(request);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->agent_session_id, "sess-1");
  EXPECT_GT(started->pid, 0u);
  // The MCP endpoint takes the running agent as the session's live process.
  EXPECT_EQ(acp_session_pid(run.ws), std::optional<uint32_t>(started->pid));
  // The mode comes as an event of its own. Waiting for it here fixes its place before `turn_start`
  // in the list compared below.
  ASSERT_TRUE(events.wait_type(run.ws, "mode"));

  // The first turn streams its updates, waits for the person's answer to
  // its permission prompt (declined here) and ends with the answer.
  ASSERT_TRUE(acp_prompt(run.ws, "Do it", {}).has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "needs_permission"));
  // The agent is waiting for the answer, so nothing can follow the question and the last event
  // must be it.
  auto asked = events.of(run.ws).back()["event"];
  EXPECT_EQ(asked["tool"], "Run");
  // An empty option id means no choice. It reaches the agent as the outcome `cancelled`, which the
  // end of the test finds in the log.
  ASSERT_TRUE(acp_respond(run.ws, asked["request_id"].get<std::string>(), "").has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end"));
  // The full list shows that the lines that were not JSON left no event and did not break the
  // stream. A thought and an answer both arrive as `message`.
  EXPECT_EQ(events.types(run.ws),
            (std::vector<std::string>{"session_start", "mode", "turn_start", "message", "message", "tool_start",
                                      "tool_end", "plan", "needs_permission", "turn_end"}));
  auto all = events.of(run.ws);
  EXPECT_EQ(all[0]["event"]["agent_session_id"], "sess-1");
  EXPECT_EQ(all[0]["raw"]["session"]["modes"]["currentModeId"], "default");
  EXPECT_EQ(all[2]["event"]["prompt"], "Do it");
  EXPECT_EQ(all[2]["agent_session_id"], "sess-1");
  EXPECT_EQ(all[3]["event"], (Json{{"type", "message"}, {"text", "thinking"}, {"thought", true}}));
  // The update that finished the tool gave just its id and status; the name `edit` comes from the
  // kind in the earlier `tool_call` with id `t1`.
  EXPECT_EQ(all[6]["event"]["name"], "edit");
  // Each content block becomes a line: the diff gives `Edited a.rs` and the terminal its id.
  EXPECT_EQ(all[6]["event"]["output"], "Edited a.rs\nTerminal term-1");
  EXPECT_EQ(all[7]["event"]["entries"][0],
            (Json{{"content", "Write it"}, {"status", "in_progress"}, {"priority", "high"}}));
  EXPECT_EQ(all[9]["event"], (Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "end_turn"}}));
  // `raw` keeps the agent's own answer beside the event made from it.
  EXPECT_EQ(all[9]["raw"], (Json{{"stopReason", "end_turn"}}));

  // A second turn that runs until it is cancelled refuses a third message.
  ASSERT_TRUE(acp_prompt(run.ws, "Next", {}).has_value());
  // The second turn is still open, so this message is refused at once. It must not reach the agent
  // either: the log later shows three prompts, not four.
  auto refused = acp_prompt(run.ws, "Meanwhile", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Failure(ErrorCode::busy, "The agent is still working on the last message."));
  // Once the agent says it works on it, the prompt has reached it.
  ASSERT_TRUE(events.wait_for(run.ws, [](const Json& e) { return e.contains("text") && e["text"] == "Working"; }));
  ASSERT_TRUE(acp_cancel(run.ws).has_value());
  // Many events have no `stop_reason`, so its presence is tested before its value.
  ASSERT_TRUE(events.wait_for(run.ws, [](const Json& e) {
    return e.contains("stop_reason") && e["stop_reason"] == "cancelled";
  }));
  // The turn is over: a new message is taken.
  auto again = acp_prompt(run.ws, "Once more", {});
  EXPECT_TRUE(again.has_value()) << again.error();
  // The count covers the session: the permission turn, the cancelled turn and this one make 3.
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end", 3));

  acp_stop(run.ws);
  acp_stop(run.ws);  // a second stop does nothing
  // The session is gone from the list as soon as the stop returns, while its `exit` event may
  // still be on its way and is waited for.
  EXPECT_FALSE(acp_session_pid(run.ws).has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "exit"));
  EXPECT_EQ(acp_prompt(run.ws, "x", {}).error().sentence, "This agent session is not running.");

  // What the agent got: the initialize of protocol 1, the session in our
  // folder, three prompts, a cancel, and the permission declined; all of it
  // fits the protocol's schema.
  auto init = run.received("initialize");
  ASSERT_EQ(init.size(), 1u);
  Json init_params = init[0]["params"];
  init_params.erase("clientCapabilities");  // what this host serves: below
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(json::dump(init_params),
            R"({"protocolVersion":1,"clientInfo":{"name":"ondrel-cloud","title":"Ondrel","version":"0.5.2"}})");
  auto opened = run.received("session/new");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["params"]["cwd"], request.cwd);
  EXPECT_EQ(run.received("session/prompt").size(), 3u);
  EXPECT_EQ(run.received("session/cancel").size(), 1u);
  EXPECT_TRUE(run.schema_errors().empty()) << run.schema_errors()[0].dump();
  bool declined = false;
  Json env;
  for (const auto& l : run.logged()) {
    // The agent logs the outcome it was given for its permission request; `cancelled` is how the
    // protocol says that no option was chosen.
    if (l.contains("answer")) declined = l["answer"] == Json{{"outcome", Json{{"outcome", "cancelled"}}}};
    if (l.contains("start")) env = l["start"]["env"];
  }
  EXPECT_TRUE(declined);
  // The agent's environment: ours without Claude Code's and the wrapper's
  // variables, with the session id.
  EXPECT_EQ(env.value("ONDREL_WS_SESSION", ""), "acp-main");
  EXPECT_EQ(env.value("CLAUDE_CONFIG_DIR", ""), "/tmp/claude-config");
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_FALSE(env.contains("ONDREL_EXEC_DEPTH"));
}

// Files and terminals are offered to the agent only where the companion
// tool's client calls serve them; the agent gets what the login shell
// exports; a file write is answered as the protocol has it ({}).
TEST(AcpDriver, ClientCallsAreAlwaysOfferedAndTheLoginEnvironmentReachesTheAgent) {
  // Runs the same write request twice under a made-up login shell: first with no companion tool on
  // its path, then with one linked into the home's `bin`. What is offered is the same both times,
  // and just the answer to the call differs.
  Events events;
  Sandbox home;
  home.mkdir("bin");
  // The new folder goes in front of the path and the rest is kept, as node must still be found.
  // The key stands for a variable that is set in the profile and nowhere else in this test.
  home.write(".bash_profile",
             "export PATH='" + home.path("bin").string() + "':\"$PATH\"\nexport GEMINI_API_KEY=from-profile\n");
  home.set_env("HOME", home.root.string());
  home.set_env("SHELL", "/bin/bash");
  // The login environment is cached, so it has to be dropped after HOME and SHELL change and
  // before the first start reads it.
  reset_login_env_cache();
  // The destructor runs on each way out, a failed ASSERT included, so that later tests do not
  // inherit this home's path and key.
  struct Restore {
    ~Restore() { reset_login_env_cache(); }
  } restore;
  // `at` throws when no `initialize` was logged, where a plain index would read past the end.
  auto capabilities = [](AgentRun& run) { return run.received("initialize").at(0)["params"]["clientCapabilities"]; };
  const Json write{
      {"turns", Json::array({Json{
                    {"requests", Json::array({Json{{"method", "fs/write_text_file"},
                                                   {"params", Json{{"path", "notes.md"}, {"content", "hi\n"}}}}})}}})}};
  // Gives the agent's log line for its one request, whether that was answered or refused.
  auto client_answer = [](AgentRun& run) {
    Json answer;
    for (const auto& l : run.logged())
      if (l.contains("client_answer") || l.contains("client_error")) answer = l;
    return answer;
  };
  const std::string offered = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})";

  // Without the companion tool the calls are offered too, and refused with
  // a text that says how to mend it.
  AgentRun bare{.ws = "acp-caps-none"};
  ASSERT_TRUE(acp_start(bare.request(write)).has_value());
  ASSERT_TRUE(acp_prompt(bare.ws, "Write", {}).has_value());
  ASSERT_TRUE(events.wait_type(bare.ws, "turn_end"));
  acp_stop(bare.ws);
  EXPECT_EQ(json::dump(capabilities(bare)), offered);
  Json refused = client_answer(bare);
  // The refusal is an error answer to the agent's request and does not end the turn: `turn_end`
  // has already come by now.
  EXPECT_EQ(refused["client_error"]["code"], -32000);
  EXPECT_TRUE(refused["client_error"].value("message", "").starts_with("Ondrel: this host has no client calls"))
      << refused;
  // A refused call must leave nothing behind in the project.
  EXPECT_FALSE(std::filesystem::exists(bare.box.path("project/notes.md")));
  Json env;
  for (const auto& l : bare.logged())
    if (l.contains("start")) env = l["start"]["env"];
  // The variable is in the profile alone, so finding it shows that the login shell's exports were
  // read.
  EXPECT_EQ(env.value("GEMINI_API_KEY", ""), "from-profile");

  // From here on the login path has an `ondrel` that serves client calls.
  std::filesystem::create_symlink(std::filesystem::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel",
                                  home.path("bin/ondrel"));
  // The cached environment dates from before the tool was linked in; the next start has to look
  // again.
  reset_login_env_cache();
  AgentRun served{.ws = "acp-caps-served"};
  ASSERT_TRUE(acp_start(served.request(write)).has_value());
  ASSERT_TRUE(acp_prompt(served.ws, "Write", {}).has_value());
  ASSERT_TRUE(events.wait_type(served.ws, "turn_end"));
  acp_stop(served.ws);
  EXPECT_EQ(json::dump(capabilities(served)), offered);
  // The write is answered null, which the agent's SDK hands on as {}.
  EXPECT_EQ(client_answer(served),
            (Json{{"client_answer", {{"method", "fs/write_text_file"}, {"answer", Json::object()}}}}));
  // The agent gave the bare name `notes.md`, and the file lands in the session's folder.
  EXPECT_EQ(served.box.read("project/notes.md"), "hi\n");
  EXPECT_TRUE(served.schema_errors().empty());
}

TEST(AcpDriver, StartFailuresSayWhatWentWrongAndLeaveNoAgent) {
  Events events;
  // Each row is one way for the start to fail, with the sentence the person gets to read.
  struct Case {
    const char* name;
    Json scenario;
    std::string error;
  } cases[] = {
      {"version 2", Json{{"protocolVersion", 2}}, "The agent speaks ACP version 2; Ondrel speaks 1."},
      {"no version", Json{{"protocolVersion", nullptr}}, "The agent speaks ACP version 0; Ondrel speaks 1."},
      {"sign-in", Json{{"newSessionError", Json{{"code", -32000}, {"message", "Authentication required"}}}},
       "Sign in to Gemini CLI first: Settings \u203a Agents & models \u203a Sign in (Authentication required)."},
      {"no session id", Json{{"sessionId", nullptr}}, "The agent did not open a session."},
      {"refused", Json{{"newSessionError", Json{{"code", -32603}, {"message", "Disk full"}}}}, "Disk full"},
      // A missing key names no sign-in or login; its text stands.
      {"no key",
       Json{{"newSessionError", Json{{"code", -32603}, {"message", "Gemini API key is missing or not configured."}}}},
       "Gemini API key is missing or not configured."},
      // A failed initialize keeps its own text, a sign-in one too.
      {"no key at initialize",
       Json{{"initializeError", Json{{"code", -32603}, {"message", "OPENAI_API_KEY is not set"}}}},
       "OPENAI_API_KEY is not set"},
      {"sign-in at initialize",
       Json{{"initializeError", Json{{"code", -32000}, {"message", "Authentication required"}}}},
       "Authentication required"},
      // A version past the signed range reads as the number it is (the
      // agent's JavaScript writes 2^63 so).
      {"version 2^63", Json{{"protocolVersion", 9223372036854775808ULL}},
       "The agent speaks ACP version 9223372036854776000; Ondrel speaks 1."},
  };
  // A missing version reads as 0. `Authentication required` gets the sign-in hint when it answers
  // the opening of a session, but stays bare when it answers `initialize`. 2^63 ends in 5808 and
  // is logged here as ending in 6000, because JavaScript holds it as a double and prints the
  // shortest digits that give it back.
  for (auto& c : cases) {
    AgentRun run{.ws = std::string("acp-fail-") + c.name};
    auto started = acp_start(run.request(c.scenario));
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    // A failed start must not leave a session under its name, or a second try would run into it.
    EXPECT_EQ(acp_session_handle(run.ws).error(), "This agent session is not running.") << c.name;
  }

  AgentRun run{.ws = "acp-fail-setup"};
  auto missing_folder = run.request(Json::object());
  // `request` has made the usual folder, so the path is turned to one that does not exist.
  missing_folder.cwd = run.box.path("nowhere").string();
  EXPECT_EQ(acp_start(missing_folder).error(), missing_folder.cwd + " is not a folder");
  auto missing_program = run.request(Json::object());
  missing_program.program = "no-such-agent-program";
  EXPECT_EQ(acp_start(missing_program).error(),
            "no-such-agent-program was not found on the login PATH. Install it, then start the session again.");
  // The program is still missing, but with a bridge package named the text points to its setup
  // instead of the login path.
  missing_program.bridge_package = "@agentclientprotocol/codex-acp";
  EXPECT_EQ(acp_start(missing_program).error(),
            "Needs the Codex bridge: set it up in Settings \u203a Agents & models, then start the session again.");
}

TEST(AcpDriver, ARefusedFirstPromptFailsTheStartAndKeepsTheAgent) {
  Events events;
  AgentRun run{.ws = "acp-first-prompt"};
  auto request = run.request(Json{{"turns", Json::array({Json::object()})}});
  request.prompt = "Look at this";
  // The file does not exist, so the prompt cannot be put together although the agent itself has
  // started well.
  request.files = {run.box.path("gone.png").string()};
  auto started = acp_start(request);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("gone.png"), std::string::npos);
  // The session stays for the next message.
  ASSERT_TRUE(acp_session_pid(run.ws).has_value());
  // The agent opened its session before the prompt failed, so the same session takes a new message
  // without another start.
  ASSERT_TRUE(acp_prompt(run.ws, "Try again", {}).has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end"));
  acp_stop(run.ws);

  // A first prompt that is empty or white space is not sent, with or
  // without files; the start succeeds.
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    bool files;
  } cases[] = {{"blank", "  \n ", false}, {"blank with files", "  ", true}, {"none with files", std::nullopt, true}};
  for (auto& c : cases) {
    AgentRun blank{.ws = std::string("acp-first-") + c.name};
    auto quiet = blank.request(Json::object());
    quiet.prompt = c.prompt;
    // This file exists, so an unsent prompt is due to the missing text and not to a missing file
    // as above.
    if (c.files) quiet.files = {blank.box.write("notes.txt", "hi").string()};
    ASSERT_TRUE(acp_start(quiet).has_value()) << c.name;
    acp_stop(blank.ws);
    EXPECT_TRUE(blank.received("session/prompt").empty()) << c.name;
    // The person must not see a turn begin when nothing was sent.
    for (const auto& e : events.of(blank.ws)) EXPECT_NE(e["event"]["type"], "turn_start") << c.name;
  }
}

// Attached files reach the agent as content blocks after the text: a link
// for a file the agent cannot take as an image.
TEST(AcpDriver, AttachedFilesArriveAsLinks) {
  Events events;
  AgentRun run{.ws = "acp-files"};
  auto request = run.request(Json{{"turns", Json::array({Json::object()})}});
  auto started = acp_start(request);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The space in the name is there for the link: it becomes `%20` in the address but stays as it
  // is in `name`. The size 5 is the length of `hello`.
  const auto notes = run.box.write("my notes.txt", "hello");
  ASSERT_TRUE(acp_prompt(run.ws, "Read this", {notes.string()}).has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end"));
  acp_stop(run.ws);
  auto prompts = run.received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(json::dump(prompts[0]["params"]["prompt"]),
            R"([{"type":"text","text":"Read this"},{"type":"resource_link","uri":"file://)" +
                std::string(run.box.root.string()) + R"(/my%20notes.txt","name":"my notes.txt","size":5}])");
  EXPECT_TRUE(run.schema_errors().empty());
}

TEST(AcpDriver, TheAgentsOwnEndFailsTheTurnWithItsLastWords) {
  Events events;
  AgentRun run{.ws = "acp-exit"};
  // The agent writes four lines to its error output, the last two empty, and then leaves with code
  // 3. The last line with text is the one to be quoted.
  auto started = acp_start(run.request(Json{
      {"turns",
       Json::array({Json{{"stderr", Json::array({"warming up", "Fatal: out of tokens", "", ""})}, {"exit", 3}}})}}));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(acp_prompt(run.ws, "go", {}).has_value());
  // The end of the process and the end of the turn are two events. Each is waited for by itself,
  // so the test does not depend on which comes first.
  ASSERT_TRUE(events.wait_type(run.ws, "exit"));
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end"));
  std::string reason;
  std::string error;
  for (const auto& e : events.of(run.ws)) {
    if (e["event"]["type"] == "exit") reason = e["event"]["reason"];
    if (e["event"]["type"] == "error") error = e["event"]["message"];
  }
  EXPECT_EQ(reason, "The agent has ended: Fatal: out of tokens");
  // The open turn fails with the very sentence that the exit gives.
  EXPECT_EQ(error, reason);
  // The session stays listed until it is stopped; a later turn fails with
  // the agent's end.
  ASSERT_TRUE(acp_prompt(run.ws, "again", {}).has_value());
  ASSERT_TRUE(events.wait_type(run.ws, "turn_end", 2));
  auto last = events.of(run.ws);
  // A turn that fails reports its error first and ends after it, so the error is the event before
  // the last. This time it does not repeat the agent's last words.
  EXPECT_EQ(last[last.size() - 2]["event"], (Json{{"type", "error"}, {"message", "The agent has ended."}}));
  EXPECT_EQ(last.back()["event"]["stop_reason"], "error");
  acp_stop(run.ws);
}

// Sorts a turn's failure: the key refused under -32000 is `access`, code 429 is `limit` with its
// text prefixed, and anything else here is a plain `error`. One agent plays all three, which shows
// that a failed turn leaves the session usable.
TEST(AcpDriver, FailedTurnsReadAsSignInLimitOrError) {
  Events events;
  AgentRun run{.ws = "acp-turn-errors"};
  auto started = acp_start(
      run.request(Json{{"turns", Json::array({Json{{"error", Json{{"code", -32000}, {"message", "invalid x-api-key"}}}},
                                              Json{{"error", Json{{"code", 429}, {"message", "Too many"}}}},
                                              Json{{"error", Json{{"code", -32603}, {"message", "Broken"}}}}})}}));
  ASSERT_TRUE(started.has_value()) << started.error();
  for (int i = 1; i <= 3; ++i) {
    auto sent = acp_prompt(run.ws, "go", {});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // The driver takes no message while a turn is open, so each turn has to end before the next is
    // sent. The loop number is the total of ended turns.
    ASSERT_TRUE(events.wait_type(run.ws, "turn_end", static_cast<size_t>(i)));
  }
  std::vector<Json> ends, problems;
  for (const auto& e : events.of(run.ws)) {
    const auto& type = e["event"]["type"];
    // The two lists fill in step, as each failed turn gives one problem and one end; index 0 in
    // both belongs to the first turn.
    if (type == "turn_end") ends.push_back(e["event"]["stop_reason"]);
    if (type == "access" || type == "limit" || type == "error") problems.push_back(e["event"]);
  }
  EXPECT_EQ(ends, (std::vector<Json>{"access", "limit", "error"}));
  EXPECT_EQ(
      problems[0],
      (Json{{"type", "access"}, {"provider", "google"}, {"reason", "signed_out"}, {"message", "invalid x-api-key"}}));
  EXPECT_EQ(problems[1], (Json{{"type", "limit"}, {"provider", "google"}, {"message", "Rate limit: Too many"}}));
  EXPECT_EQ(problems[2], (Json{{"type", "error"}, {"message", "Broken"}}));
  acp_stop(run.ws);
}

// A saved session is continued by resume, else by load, else replaced by a new one with a notice.
// The rows check which request went out, which session id came back and what the person was told.
TEST(AcpDriver, ContinuingASavedSessionUsesWhatTheAgentOffers) {
  Events events;
  const Json both{{"loadSession", true}, {"sessionCapabilities", Json{{"resume", Json::object()}}}};
  struct Case {
    const char* name;
    Json scenario;
    const char* method;
    std::string session;
    // Nothing when the saved session goes on; a text when a new session took its place.
    std::optional<std::string> notice;
  } cases[] = {
      {"resume",
       Json{{"agentCapabilities",
             Json{{"loadSession", false}, {"sessionCapabilities", Json{{"resume", Json::object()}}}}}},
       "session/resume", "old-1", std::nullopt},
      // With both on offer, the resume.
      {"both", Json{{"agentCapabilities", both}}, "session/resume", "old-1", std::nullopt},
      {"load", Json{{"agentCapabilities", Json{{"loadSession", true}}}}, "session/load", "old-1", std::nullopt},
      {"neither", Json::object(), "session/new", "sess-1",
       "Gemini CLI cannot continue a saved session over ACP. This is a new session."},
      {"refused",
       Json{{"agentCapabilities", Json{{"loadSession", true}}},
            {"loadError", Json{{"code", -32002}, {"message", "gone"}}}},
       "session/new", "sess-1", "Gemini CLI could not continue the saved session (gone). This is a new session."},
      // A missing key is no sign-in: a new session opens.
      {"no key",
       Json{{"agentCapabilities", Json{{"loadSession", true}}},
            {"loadError", Json{{"code", -32603}, {"message", "Gemini API key is missing"}}}},
       "session/new", "sess-1",
       "Gemini CLI could not continue the saved session (Gemini API key is missing). This is a new session."},
  };
  for (auto& c : cases) {
    AgentRun run{.ws = std::string("acp-resume-") + c.name};
    auto request = run.request(c.scenario);
    // The id comes back as the session's own when the agent continues it; `sess-1` in a row means
    // that a new session was opened.
    request.resume_id = "old-1";
    auto started = acp_start(request);
    ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
    EXPECT_EQ(started->agent_session_id, c.session) << c.name;
    // In the `refused` and `no key` rows the load was tried first, and this counts the
    // `session/new` that followed it.
    EXPECT_EQ(run.received(c.method).size(), 1u) << c.name;
    std::optional<std::string> notice;
    for (const auto& e : events.of(run.ws))
      if (e["event"]["type"] == "notice") notice = e["event"]["message"];
    EXPECT_EQ(notice, c.notice) << c.name;
    EXPECT_TRUE(run.schema_errors().empty()) << c.name;
    acp_stop(run.ws);
  }
  // What the agent streams while it loads is its saved conversation, marked
  // as replayed; what follows is new.
  {
    // The agent sends the old conversation while it answers the load request, before any prompt of
    // this run. The mark is therefore tied to that time, and the later `New` comes without it.
    AgentRun run{.ws = "acp-resume-replay"};
    auto request = run.request(Json{
        {"agentCapabilities", Json{{"loadSession", true}}},
        {"loadUpdates", Json::array({Json{{"sessionUpdate", "user_message_chunk"},
                                          {"content", Json{{"type", "text"}, {"text", "Fix it"}}}},
                                     Json{{"sessionUpdate", "agent_message_chunk"},
                                          {"content", Json{{"type", "text"}, {"text", "Fixed."}}}}})},
        {"turns",
         Json::array({Json{{"updates", Json::array({Json{{"sessionUpdate", "agent_message_chunk"},
                                                         {"content", Json{{"type", "text"}, {"text", "New"}}}}})}}})}});
    request.resume_id = "old-1";
    ASSERT_TRUE(acp_start(request).has_value());
    ASSERT_TRUE(acp_prompt(run.ws, "Again", {}).has_value());
    ASSERT_TRUE(events.wait_type(run.ws, "turn_end"));
    std::vector<Json> said;
    for (const auto& e : events.of(run.ws))
      if (e["event"]["type"] == "turn_start" || e["event"]["type"] == "message") said.push_back(e["event"]);
    // A replayed user message becomes a `turn_start` with its text as the prompt, so old and new
    // turns have the same shape apart from `replay`.
    EXPECT_EQ(Json(said), Json::parse(R"([{"type":"turn_start","prompt":"Fix it","replay":true},)"
                                      R"({"type":"message","text":"Fixed.","thought":false,"replay":true},)"
                                      R"({"type":"turn_start","prompt":"Again"},)"
                                      R"({"type":"message","text":"New","thought":false}])"));
    acp_stop(run.ws);
  }
  // A load refused for want of a sign-in fails the start. A new session would need the same
  // sign-in, so there is no falling back to one here; the capitals in the message do not hide it.
  AgentRun run{.ws = "acp-resume-login"};
  auto request = run.request(Json{{"agentCapabilities", Json{{"loadSession", true}}},
                                  {"loadError", Json{{"code", -32000}, {"message", "Please LOGIN again"}}}});
  request.resume_id = "old-1";
  EXPECT_EQ(acp_start(request).error(),
            "Sign in to Gemini CLI first: Settings \u203a Agents & models \u203a Sign in (Please LOGIN again).");
}

TEST(AcpDriver, AReadOnlyRoleMovesTheAgentToItsPlanModeAndBack) {
  Events events;
  AgentRun run{.ws = "acp-role"};
  auto request = run.request(Json{{"modes", modes_json()}});
  // `read_only` is what asks for the plan mode; the kinds are the edits that the role rejects when
  // the agent asks for approval.
  request.role_policy = RolePolicy{.name = "Reviewer", .kinds = {"edit", "delete", "move"}, .read_only = true};
  ASSERT_TRUE(acp_start(request).has_value());
  // Read right after the start, so the mode must have been sent before `acp_start` returned.
  auto set = run.received("session/set_mode");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["params"]["modeId"], "plan");
  auto session = acp_session_handle(run.ws);
  ASSERT_TRUE(session.has_value());
  // The new role is not read-only, so the agent goes back to `default`, the mode it was in before
  // the first role moved it.
  acp_set_mode(**session, RolePolicy{.name = "Coder"});
  set = run.received("session/set_mode");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1]["params"]["modeId"], "default");
  std::vector<std::string> notes;
  for (const auto& e : events.of(run.ws))
    if (e["event"]["type"] == "notice") notes.push_back(e["event"]["message"]);
  // Each role change tells the person which rules now hold, the one that lifts them included.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Reviewer role: file edits are rejected, mode plan (when the agent asks for approval; its own "
                       "auto-approve settings bypass this).",
                       "Coder role: no tool rules."}));
  // The mode selector sends the chosen mode.
  EXPECT_TRUE(acp_driver_set_mode(run.ws, "plan").has_value());
  acp_stop(run.ws);
}

TEST(AcpDriverEnvironment, TheLoginShellsVariablesCleanedAndTheSessionLast) {
  // What the login shell exports reaches the agent (a key set in the
  // person's profile too), less Claude Code's and the wrapper's variables.
  const std::map<std::string, std::string> login{{"CLAUDE_CODE_ENTRYPOINT", "cli"},  {"CLAUDE_CONFIG_DIR", "/c"},
                                                 {"GEMINI_API_KEY", "from-profile"}, {"ONDREL_EXEC_DEPTH", "3"},
                                                 {"ONDREL_WS_SESSION", "stale"},     {"PATH", "/login/bin"}};
  // The arguments are the names inherited from this process, the login shell's variables, the
  // session id and two lists of extra pairs. `HOME` and `ONDREL_DATA_DIR` are inherited and stay,
  // so neither shows up under `unset`.
  auto env = agent_environment({"HOME", "CLAUDECODE", "CLAUDE_X", "CLAUDE_CONFIG_DIR", "ONDREL_ACTIVE",
                                "ONDREL_WRAPPED", "ONDREL_SESSION_ID", "ONDREL_DATA_DIR"},
                               login, "ws-9", {{"A", "1"}, {"ONDREL_WS_SESSION", "other"}}, {{"A", "2"}});
  EXPECT_EQ(env.unset, (std::vector<std::string>{"CLAUDECODE", "CLAUDE_X", "ONDREL_ACTIVE", "ONDREL_WRAPPED",
                                                 "ONDREL_SESSION_ID"}));
  // The order is the login variables, the session id, then the two lists as given. The login's own
  // `stale` session id is left out. Pairs with the same name are not merged: `A` stands here
  // twice, so whoever applies the list must keep its order.
  EXPECT_EQ(env.set, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CONFIG_DIR", "/c"},
                                                                       {"GEMINI_API_KEY", "from-profile"},
                                                                       {"PATH", "/login/bin"},
                                                                       {"ONDREL_WS_SESSION", "ws-9"},
                                                                       {"A", "1"},
                                                                       {"ONDREL_WS_SESSION", "other"},
                                                                       {"A", "2"}}));
  // Without a login environment the inherited one stays.
  EXPECT_EQ(agent_environment({}, {}, "ws", {}, {}).set,
            (std::vector<std::pair<std::string, std::string>>{{"ONDREL_WS_SESSION", "ws"}}));
}

TEST(AcpDriverServers, ResolvesCommandsAndAddsTheApplicationsOwnServers) {
  Sandbox box;
  box.write("bin/ondrel", "#!/bin/sh\n");
  // The file has to be executable to be found as a command on the path.
  std::filesystem::permissions(box.path("bin/ondrel"), std::filesystem::perms::owner_all);
  const std::string path = box.path("bin").string();
  // The request's server gives the bare command `ondrel`, which is looked up on the path and
  // replaced by the full one. The application's two servers follow after it.
  auto servers = session_mcp_servers({McpServerSpec{"tools", "ondrel", {"mcp"}, {}}}, path + "/ondrel",
                                     "/opt/x/ondrel-workspace", "/work/project", path);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].command, path + "/ondrel");
  EXPECT_EQ(servers[1].name, "ondrel");
  // The project folder reaches the tool through its environment, since its command line does not
  // carry it.
  EXPECT_EQ(servers[1].env,
            (std::vector<std::pair<std::string, std::string>>{{"ONDREL_PROJECT_ROOT", "/work/project"}}));
  EXPECT_EQ(servers[2].name, "cloud");
  EXPECT_EQ(servers[2].args, std::vector<std::string>{"mcp"});

  // A request's own "ondrel" keeps its command and root; ours is not added.
  auto own = session_mcp_servers({McpServerSpec{"ondrel", "/custom/ondrel", {}, {{"ONDREL_PROJECT_ROOT", "/mine"}}}},
                                 path + "/ondrel", "/usr/bin/other-program", "/work/project", path);
  // Two things keep this at one: the name `ondrel` is already taken by the request, and the
  // program is called `other-program`, so no `cloud` server is added for it.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].command, "/custom/ondrel");
  // The request set its own project root, and ours is not appended beside it.
  EXPECT_EQ(own[0].env.size(), 1u);
}

}  // namespace
}  // namespace ondrel::acp
