// The JSON-RPC connection with an agent, driven over two pipes that the test
// holds: what the application writes, how it reads the agent's lines, what
// it tells the page, and how a request ends when the agent never answers or
// goes away.
#include "features/acp/acp_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/acp/terminal_state.hpp"

namespace ondrel::acp {
namespace {

using namespace std::chrono_literals;

// A session whose agent is the test: `to_agent` reads what the application
// sends, `from_agent` writes the agent's output lines.
struct PipeAgent {
  // Shared with the reader thread, which takes its own reference, so the session outlives
  // whichever side lets go first.
  SessionPtr session = std::make_shared<AcpSession>();
  UniqueFd to_agent, from_agent;
  std::thread reader;
  // Guards `events` and `requests`, which the reader thread fills while the test thread waits on
  // `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;
  std::vector<std::string> requests;  // methods of agent requests handed on

  // Two pipes, one for each direction: the session writes to `in[1]` and the test reads `in[0]`,
  // the test writes to `out[1]` and the reader thread reads `out[0]`. Each end has one owner, so
  // resetting that owner is seen at once on the other side as end of file or a broken pipe.
  PipeAgent() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    to_agent.reset(in[0]);
    session->agent_input.reset(in[1]);
    from_agent.reset(out[1]);
    session->ws_session = "ws-1";
    session->agent = "gemini";
    // Goes through emit_ui_event rather than storing directly, so an event that does not fit the
    // contract never reaches `events` and a test waiting for it fails.
    session->emit = [this](std::string_view name, const Json& payload) {
      emit_ui_event(
          [this](std::string_view n, const Json& p) {
            std::lock_guard lk(mu);
            if (n == "agent-event") events.push_back(p);
            cv.notify_all();
          },
          name, payload);
    };
    // The descriptor is copied into the lambda and becomes owned inside the thread, since `out` is
    // gone once the constructor returns.
    reader = std::thread([this, fd = out[0]] {
      read_agent_output(session, UniqueFd(fd), [this](const SessionPtr&, Json, std::string method, Json) {
        std::lock_guard lk(mu);
        requests.push_back(method);
        cv.notify_all();
      });
    });
  }
  // The write end must close before the join: the reader only returns at end of file, so the other
  // order would hang. After end() the thread is already joined, hence the check.
  ~PipeAgent() {
    from_agent.reset();
    if (reader.joinable()) reader.join();
  }

  // A line larger than the pipe's capacity blocks here until the reader thread has drained enough
  // of it.
  void say(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(from_agent.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Once this returns the reader has finished, so everything it emits or hands on has been
  // recorded.
  void end() {
    from_agent.reset();
    reader.join();
  }
  // The next whole line the application wrote.
  Json next_sent() {
    // Read byte by byte so that nothing of a following line is swallowed. With no line waiting
    // this blocks, which lets a test use it to know that a request has been written.
    std::string line;
    char c;
    while (::read(to_agent.get(), &c, 1) == 1 && c != '\n') line += c;
    return Json::parse(line);
  }
  // True as soon as at least `n` events have arrived, which may be more. The long limit is only
  // spent when a test is failing.
  bool wait_events(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return events.size() >= n; });
  }
  bool wait_requests(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return requests.size() >= n; });
  }
};

TEST(AcpConnection, RequestIdsCountUpAndAnswersReachTheirWaiter) {
  PipeAgent agent;
  // acp_request blocks until its answer comes, so it runs on another thread while the test plays
  // the agent.
  auto first = std::async(std::launch::async,
                          [&] { return acp_request(*agent.session, "a/one", Json{{"x", 1}}, 60s); });
  Json sent = agent.next_sent();
  EXPECT_EQ(json::dump(sent), R"({"jsonrpc":"2.0","id":1,"method":"a/one","params":{"x":1}})");
  auto second = std::async(std::launch::async, [&] { return acp_request(*agent.session, "a/two", nullptr, 60s); });
  EXPECT_EQ(agent.next_sent()["id"], 2);
  // Answers in the other order, and noise the reader skips on its way.
  agent.say("");
  agent.say("not json {");
  agent.say(R"({"jsonrpc":"2.0","id":"2","result":{}})");  // a text id is no id of ours
  agent.say(R"({"jsonrpc":"2.0","id":2,"result":{"two":true}})");
  // Carries both an error and a result; the error wins, so the request fails with "Bad".
  agent.say(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"Bad"},"result":{}})");
  auto two = second.get();
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)["two"], true);
  auto one = first.get();
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "Bad");
  // An answered request must leave no entry behind, whether it succeeded or failed.
  EXPECT_TRUE(agent.session->pending_answers.empty());
}

// An agent that no longer reads: the system's sentence, with its code.
TEST(AcpConnection, AWriteTheAgentNoLongerReadsCarriesItsCode) {
  struct Case {
    const char* name;
    std::function<void(PipeAgent&)> shut;
  };
  // In the first case the session's own descriptor is gone, in the second the only read end of the
  // pipe is closed. Callers are to get the same failure from both.
  const Case cases[] = {
      {"input closed", [](PipeAgent& a) { a.session->agent_input.reset(); }},
      {"reader gone", [](PipeAgent& a) { a.to_agent.reset(); }},
  };
  // The write to a pipe nobody reads fails with EPIPE instead of a signal.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    PipeAgent agent;
    c.shut(agent);
    auto sent = acp_send(*agent.session, Json{{"jsonrpc", "2.0"}});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), Failure(ErrorCode::not_answering, "The agent stopped reading: Broken pipe")) << c.name;
  }
  ::signal(SIGPIPE, old);
}

TEST(AcpConnection, UnansweredRequestsEndByTheirLimitOrTheAgentsEnd) {
  PipeAgent agent;
  // Can run on the test's own thread because the 50 ms limit ends it. Its line stays in the pipe
  // and has to be read before the next request's line.
  auto limited = acp_request(*agent.session, "session/set_mode", Json::object(), 50ms);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), "The agent did not answer session/set_mode.");
  EXPECT_TRUE(agent.session->pending_answers.empty());

  // Without a limit only an answer or the agent's end can release this request.
  auto waiting = std::async(std::launch::async, [&] {
    return acp_request(*agent.session, "session/prompt", Json::object(), std::nullopt);
  });
  (void)agent.next_sent();
  (void)agent.next_sent();
  {
    // Set before the agent ends, because the reason is built from these lines at that moment.
    std::lock_guard lk(agent.session->stderr_mu);
    // The reason uses the last line that is not blank, trimmed: "  " and "" are passed over and
    // "Quota gone  " becomes "Quota gone".
    agent.session->stderr_tail = {"first", "Quota gone  ", "", "  "};
  }
  agent.end();
  auto ended = waiting.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "The agent has ended: Quota gone");
  ASSERT_TRUE(agent.wait_events(1));
  // The page gets the same sentence as the waiting request. `events` is read without the lock
  // because end() has joined the reader.
  EXPECT_EQ(agent.events.back()["event"], (Json{{"type", "exit"}, {"reason", "The agent has ended: Quota gone"}}));
  // After the end nothing is written and nothing waits.
  auto after = acp_request(*agent.session, "session/prompt", Json::object(), std::nullopt);
  EXPECT_EQ(after.error(), "The agent has ended.");
}

TEST(AcpConnection, TheAgentsEndEndsTheCommandsItLeftRunning) {
  PipeAgent agent;
  auto terminal = std::make_shared<AcpTerminal>();
  terminal->id = "term-1";
  // Sleeps far longer than the 10 s wait below, so an exit within that wait means the command was
  // ended and did not finish by itself.
  auto child = process::spawn(process::Command::argv("sleep", {"60"}), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Null);
  ASSERT_TRUE(child.has_value());
  terminal->process = std::move(*child);
  {
    std::lock_guard lk(agent.session->terminals_mu);
    agent.session->terminals["term-1"] = terminal;
  }
  agent.end();
  std::lock_guard lk(terminal->process_mu);
  auto status = terminal->process->wait_for(10s);
  ASSERT_TRUE(status.has_value());
  // The entry stays for later questions about its output.
  EXPECT_EQ(agent.session->terminals.count("term-1"), 1u);
}

TEST(AcpConnection, UpdatesBecomeEnvelopesWithTheRawUpdateOnTheLastEvent) {
  PipeAgent agent;
  {
    // A starting mode for the update to replace: "default" must have become "plan" by the end of
    // the test.
    std::lock_guard lk(agent.session->modes_mu);
    agent.session->modes = Json{{"currentModeId", "default"}};
  }
  // A tool call that is already completed when first reported gives two events, a start and an
  // end, so the four updates here make five events.
  agent.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
            R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"edit","title":"Edit a.rs","status":"completed",)"
            R"("content":[{"type":"diff","path":"a.rs","newText":"x"}]}}})");
  agent.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)"
            R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"}}})");
  // A kind without its own event is a notice of that kind.
  agent.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)"
            R"({"sessionUpdate":"usage_update","used":733,"size":200000}}})");
  agent.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
            R"("content":{"type":"text","text":"hi"}}}})");
  ASSERT_TRUE(agent.wait_events(5));
  std::lock_guard lk(agent.mu);
  const auto& e = agent.events;
  EXPECT_EQ(e[0]["ws_session"], "ws-1");
  EXPECT_EQ(e[0]["agent_session_id"], nullptr);  // before the session opened
  EXPECT_EQ(e[0]["driver"], "acp");
  EXPECT_EQ(e[0]["event"]["type"], "tool_start");
  // Only the last event of an update carries the raw update; the start has null and the end has
  // the whole of it.
  EXPECT_EQ(e[0]["raw"], nullptr);
  EXPECT_EQ(e[1]["event"]["type"], "tool_end");
  // The output text is made from the diff's path, not from the title "Edit a.rs".
  EXPECT_EQ(e[1]["event"]["output"], "Edited a.rs");
  EXPECT_EQ(e[1]["raw"]["toolCallId"], "t1");
  EXPECT_EQ(e[2]["event"], (Json{{"type", "mode"}, {"id", "plan"}}));
  EXPECT_EQ(e[3]["event"], (Json{{"type", "notice"}, {"kind", "usage_update"}, {"message", ""}}));
  EXPECT_EQ(e[4]["event"]["text"], "hi");
  EXPECT_EQ(e.size(), 5u);
  std::lock_guard mk(agent.session->modes_mu);
  // The mode update is stored in the session as well as told to the page.
  EXPECT_EQ(agent.session->modes["currentModeId"], "plan");
}

TEST(AcpConnection, AgentRequestsGoToTheirHandlerAndOtherMessagesAreIgnored) {
  PipeAgent agent;
  agent.say(R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{"path":"/x"}})");
  agent.say(R"({"jsonrpc":"2.0","method":"something/else","params":{}})");
  agent.say(R"({"jsonrpc":"2.0","method":"qwen/notify/compressed","params":{"sessionId":"s"}})");
  // A null id still counts as a request, so this line is handed on like id 7, while the two lines
  // without an id are not. Being last, it also shows that the reader has got past those two.
  agent.say(R"({"jsonrpc":"2.0","id":null,"method":"session/request_permission"})");
  ASSERT_TRUE(agent.wait_requests(2));
  std::lock_guard lk(agent.mu);
  EXPECT_EQ(agent.requests.size(), 2u);
  EXPECT_TRUE(agent.events.empty());
}

// A line many read buffers long is read whole.
TEST(AcpConnection, ALongLineIsReadWhole) {
  PipeAgent agent;
  // Far more than one read returns, so the reader has to join many pieces before it meets the
  // newline.
  std::string big(300000, 'x');
  auto waiting = std::async(std::launch::async, [&] { return acp_request(*agent.session, "m", nullptr, 60s); });
  (void)agent.next_sent();
  agent.say(R"({"jsonrpc":"2.0","id":1,"result":")" + big + R"("})");
  auto r = waiting.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);
}

TEST(AcpConnection, EventsThatBreakTheContractAreNotEmitted) {
  std::vector<std::string> emitted;
  auto sink = [&](std::string_view n, const Json&) { emitted.emplace_back(n); };
  // Has the fields of an ordinary envelope; what breaks the contract is the event type "nonsense".
  Json bad{{"ws_session", "w"}, {"agent_session_id", nullptr},         {"agent", "a"},
           {"driver", "acp"},   {"event", Json{{"type", "nonsense"}}}, {"raw", nullptr}};
  ::testing::internal::CaptureStderr();
  emit_ui_event(sink, "agent-event", bad);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(emitted.empty());
  EXPECT_NE(err.find("acp: event does not fit the adapter contract: "), std::string::npos);
  // Only the name differs in kind here: this payload is no envelope either, yet under
  // "acp-terminal" it is passed on.
  emit_ui_event(sink, "acp-terminal", Json{{"anything", 1}});
  EXPECT_EQ(emitted, std::vector<std::string>{"acp-terminal"});
}

TEST(AcpConnection, ErrorAnswersReadAsTheirKind) {
  // A recognised status, code or type puts its kind before the message, unless the message already
  // says it: 429 turns "Too many" into "Rate limit: Too many" but leaves "Rate limit hit" alone. A
  // status may be a number or text, and the type matches in any case. Otherwise detail from `data`
  // follows the message, and with no message the text is "error".
  struct Case {
    const char* error;
    const char* text;
  } cases[] = {
      {R"({"message":"Bad","data":{"status":401}})", "authentication_failed: Bad"},
      {R"({"message":"Bad","data":{"statusCode":"401"}})", "authentication_failed: Bad"},
      {R"({"message":"Invalid API key","data":{"status":401}})", "Invalid API key"},
      {R"({"message":"No money","data":{"error":{"type":"Insufficient_Quota"}}})", "billing_error: No money"},
      {R"({"message":"Too many","code":429})", "Rate limit: Too many"},
      {R"({"message":"Rate limit hit","code":429})", "Rate limit hit"},
      {R"({"message":"Oops","data":"the detail"})", "Oops: the detail"},
      {R"({"message":"Oops","data":{"details":"why"}})", "Oops: why"},
      {R"({"code":5})", "error"},
      {R"(null)", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_error_text(Json::parse(c.error)), c.text) << c.error;
}

}  // namespace
}  // namespace ondrel::acp
