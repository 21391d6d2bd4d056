// The loopback endpoints as the application starts them, against hostile
// clients on the same computer: another account (run through `runuser -u
// nobody`), slow clients, oversized batches, pages of other sites, and
// processes that post for a session that is not theirs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/caller/hook_sender.hpp"
#include "features/queen/endpoint.hpp"
#include "features/queen/refusal_log.hpp"
#include "support/eventually.hpp"
#include "support/loopback_client.hpp"
#include "support/queen_page.hpp"

// Everything of this file in a namespace of its own: it is compiled in one
// unit with its neighbours.
namespace ondrel::testing::hostile_clients {

using namespace std::chrono_literals;

const std::string kHook(32, 'e');
const std::string kAgent(32, 'f');

// A shell standing in for a session's process: each line given to it runs
// there, as a hook command runs under Claude Code.
class Shell {
 public:
  Shell() {
    auto c = process::spawn(process::Command::argv("/bin/bash", {"--noprofile", "--norc", "-c",
                                                                 "while IFS= read -r l; do eval \"$l\"; echo; done"}),
                            process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
    EXPECT_TRUE(c) << c.error();
    child_ = std::move(*c);
  }
  ~Shell() {
    child_.kill_group(SIGKILL);
    child_.wait();
  }
  uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }
  // Runs one line and gives what it printed.
  std::string run(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string out;
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }

 private:
  process::Child child_;
};

// A curl command line that posts `body` and prints the answer's status.
std::string curl_post(uint16_t port, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers = {}) {
  std::string line = "curl -s -m 20 -o /dev/null -w '%{http_code}' -X POST";
  for (const auto& h : headers) line += " -H " + process::shell_quote(h);
  return line + " --data-binary " + process::shell_quote(body) + " http://127.0.0.1:" + std::to_string(port) + target;
}

std::optional<uid_t> nobody_uid() {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return pw->pw_uid;
}

// The established connections to `port` that `uid`'s sockets hold.
size_t connections_of(uid_t uid, uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  size_t n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string sl, local, remote, state, queues, timer, retr, owner;
    if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retr >> owner)) continue;
    if (state == "01" && remote.ends_with(want) && owner == std::to_string(uid)) ++n;
  }
  return n;
}

// The receiver with the application's wiring: the MCP endpoints with a page
// that answers, and the hook sender check over a table of sessions.
class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_refusal_log_for_tests();
    HookReceiver::Options o{.port = 0};
    o.mcp = [this](std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, mcp); };
    o.permit = [this](std::unique_ptr<HttpExchange> e) {
      ++permits;
      e->respond(204);
    };
    HookSenderProbe probe;
    probe.session_place = [this](std::string_view id) -> std::optional<HookSessionPlace> {
      std::lock_guard lk(mu);
      auto it = sessions.find(std::string(id));
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    o.hook_sender = [this, probe](const HttpRequest& req, std::string_view session,
                                  bool host) -> std::expected<void, std::string> {
      auto sender = check_hook_sender(session, req.peer_inode, host, probe);
      if (sender) return {};
      std::lock_guard lk(mu);
      refusals.push_back(sender.error().message);
      return std::unexpected(sender.error().message);
    };
    auto r = HookReceiver::start(app, kAgent, kHook, std::move(o));
    ASSERT_TRUE(r) << r.error();
    receiver = *r;
    port = receiver->port();
    app.answer = [this](const Json& p) -> std::optional<PageReply> {
      if (p["tool"] != "cloud_status") return std::nullopt;
      return PageReply{Json(big_answers ? std::string(1 << 20, 'x') : std::string("done")), std::nullopt};
    };
  }
  void TearDown() override { receiver->stop(); }

  std::string send(std::string_view target, std::string_view body = {}, std::string_view headers = {}) {
    return http_raw(port, http_request("POST", target, body, headers));
  }
  std::vector<Json> events(const std::string& name) { return events_named(app, name); }

  AnsweringApp app;
  McpEndpointOptions mcp;
  bool big_answers = false;
  std::shared_ptr<HookReceiver> receiver;
  uint16_t port = 0;
  std::mutex mu;
  std::map<std::string, HookSessionPlace> sessions;
  std::vector<std::string> refusals;
  std::atomic<int> permits{0};
};

std::string tools_call(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"cloud_status","arguments":{}}})";
}

TEST_F(HostileClients, AnotherAccountReachesTheProbeAndNothingElseWhateverItsToken) {
  auto nobody = nobody_uid();
  if (!nobody) GTEST_SKIP() << "needs root and runuser to act as another account";
  auto as_nobody = [&](const std::string& target, const std::string& body) {
    const std::string line = "curl -s -m 20 -w '\\n%{http_code}' -X POST --data-binary " + process::shell_quote(body) +
                             " http://127.0.0.1:" + std::to_string(port) + target;
    process::RunOptions o;
    o.time_limit = 30s;
    auto r = process::run(process::Command::argv("/usr/sbin/runuser", {"-u", "nobody", "--", "/bin/sh", "-c", line}),
                          o);
    EXPECT_TRUE(r) << r.error();
    return r ? r->out : std::string();
  };
  EXPECT_EQ(as_nobody("/cloud-ping", ""), ping_identity() + "\n200");
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  for (const auto& target : {"/agent/" + kAgent, "/mcp/" + kHook, "/hook/" + kHook, "/permit/" + kHook,
                             "/overlap/" + kHook, "/hook/" + host_hook_token()})
    EXPECT_EQ(as_nobody(target, target.starts_with("/hook/") ? R"({"hook_event_name":"Stop"})" : initialize), "\n403")
        << target;
  EXPECT_TRUE(events("agent-event").empty());
  EXPECT_EQ(permits, 0);
  // The same requests of this account are served.
  EXPECT_EQ(status_of(send("/agent/" + kAgent, initialize)), 200);
  EXPECT_EQ(status_of(send("/hook/" + kHook, R"({"hook_event_name":"Stop"})")), 204);
}

TEST_F(HostileClients, SlowClientsOfAnotherAccountOrOfOurOwnKeepNoRequestOut) {
  // Another account holds 80 connections that send a request line, then a
  // header line every half second, opened again as soon as they close.
  std::optional<process::Child> stranger;
  auto nobody = nobody_uid();
  if (nobody) {
    const std::string script =
        "trap '' PIPE; for i in $(seq 80); do ( while :; do exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
        " || { sleep 0.2; continue; }; printf 'POST /hook/" + kHook +
        " HTTP/1.1\\r\\n' >&3; while printf 'X-Slow: 1\\r\\n' >&3 2>/dev/null; do sleep 0.5; done; exec 3>&-; done ) & "
        "done; wait";
    auto c = process::spawn(process::Command::argv("/usr/sbin/runuser",
                                                   {"-u", "nobody", "--", "/bin/bash", "-c", script}),
                            process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
    ASSERT_TRUE(c) << c.error();
    stranger = std::move(*c);
    // (Its connections beyond the account's limit give way, oldest first.)
    ASSERT_TRUE(eventually([&] { return connections_of(*nobody, port) >= 30; })) << connections_of(*nobody, port);
  }
  // And this account's own 48 connections that stall after their first line.
  std::vector<UniqueFd> own;
  for (int i = 0; i < 48; ++i) {
    own.push_back(connect_loopback(port));
    send_text(own.back().get(), "POST /hook/" + kHook + " HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  int answered = 0;
  for (int i = 0; i < 120; ++i) answered += status_of(send("/hook/" + kHook, R"({"hook_event_name":"Stop"})")) == 204;
  EXPECT_EQ(answered, 120);
  EXPECT_EQ(status_of(send("/agent/" + kAgent, tools_call(1))), 200);
  EXPECT_EQ(status_of(send("/cloud-ping")), 200);
  if (stranger) {
    stranger->kill_group(SIGKILL);
    stranger->wait();
  }
}

TEST_F(HostileClients, BatchesAreBoundedInMessagesAnswerAndWaitingCalls) {
  // One message too many: one error, and nothing of it carried out.
  std::string batch = "[";
  for (size_t i = 0; i <= kMcpMaxBatch; ++i) batch += std::string(i ? "," : "") + tools_call(static_cast<int>(i));
  batch += "]";
  auto refused = Json::parse(body_of(send("/agent/" + kAgent, batch)));
  ASSERT_TRUE(refused.is_object()) << refused.dump().substr(0, 200);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_TRUE(events("queen-tool").empty());

  // A batch's calls count against the caller's waiting calls together.
  mcp.max_waiting_per_caller = 4;
  batch = "[";
  for (int i = 0; i < 6; ++i) batch += std::string(i ? "," : "") + tools_call(i);
  batch += "]";
  auto answers = Json::parse(body_of(send("/agent/" + kAgent, batch)));
  ASSERT_EQ(answers.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const bool ran = i < 4;
    EXPECT_EQ(answers[i]["result"].value("isError", false), !ran) << i;
    EXPECT_EQ(answers[i]["result"]["content"][0]["text"] == "done", ran) << i;
  }
  EXPECT_EQ(events("queen-tool").size(), 4u);

  // The answer stops growing at its cap: later messages are not carried out.
  mcp.max_waiting_per_caller = 32;
  big_answers = true;
  batch = "[";
  for (int i = 0; i < 12; ++i) batch += std::string(i ? "," : "") + tools_call(i);
  batch += "]";
  const std::string raw = send("/agent/" + kAgent, batch);
  EXPECT_LT(raw.size(), kMcpMaxBatchAnswer + (2u << 20));
  answers = Json::parse(body_of(raw));
  ASSERT_EQ(answers.size(), 12u);
  size_t ran = 0;
  for (const auto& a : answers) ran += a.contains("result");
  EXPECT_EQ(ran, kMcpMaxBatchAnswer >> 20);
  EXPECT_EQ(answers[11]["error"]["code"], -32603);
  EXPECT_EQ(events("queen-tool").size(), 4u + ran);
}

TEST_F(HostileClients, RequestsFromPagesOfOtherSitesAreRefusedOnEveryRoute) {
  const std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    bool served;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\nOrigin: http://localhost:3000\r\n", true},
      {"Host: [::1]:" + p + "\r\nOrigin: https://127.0.0.1\r\n", true},
      {"Host: attacker.example:" + p + "\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
      {"Host: 127.0.0.1.attacker.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", false},
  };
  const std::pair<std::string, std::string> routes[] = {{"/cloud-ping", ""},
                                                        {"/hook/" + kHook, R"({"hook_event_name":"Stop"})"},
                                                        {"/agent/" + kAgent,
                                                         R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}};
  for (const auto& c : cases)
    for (const auto& [target, body] : routes) {
      const size_t before = events("agent-event").size();
      auto answer = http_raw(port, "POST " + target + " HTTP/1.1\r\n" + c.headers +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      if (c.served) {
        EXPECT_EQ(status_of(answer), target.starts_with("/hook/") ? 204 : 200) << c.headers << target;
      } else {
        EXPECT_EQ(status_of(answer), 403) << c.headers << target;
        EXPECT_EQ(answer.find(ping_identity()), std::string::npos) << c.headers;
        EXPECT_EQ(events("agent-event").size(), before) << c.headers;
      }
    }
}

TEST_F(HostileClients, HookPostsSpeakOnlyForTheirOwnSession) {
  Shell session, stranger;
  {
    std::lock_guard lk(mu);
    sessions["s-1"] = HookSessionPlace{session.pid(), std::nullopt, "/work/project-a"};
  }
  const std::vector<std::string> named{"X-WS-Session: s-1", "Content-Type: application/json"};
  const std::string prompt = R"({"hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"/work/other-repo"})";
  const std::string permission =
      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","cwd":"/work/project-a"})";

  // The session's own hook command.
  EXPECT_EQ(session.run(curl_post(port, "/hook/" + kHook, prompt, named)), "204");
  ASSERT_EQ(events("agent-event").size(), 1u);
  EXPECT_EQ(events("agent-event")[0]["ws_session"], "s-1");

  // Another process, by the header or by the body, and this test itself:
  // answered, dropped, and logged.
  EXPECT_EQ(stranger.run(curl_post(port, "/hook/" + kHook, permission, named)), "204");
  EXPECT_EQ(stranger.run(curl_post(port, "/hook/" + kHook,
                                   R"({"hook_event_name":"UserPromptSubmit","ws_session":"s-1","cwd":"/x"})")),
            "204");
  EXPECT_EQ(status_of(send("/hook/" + kHook, permission, "X-WS-Session: s-1\r\n")), 204);
  EXPECT_EQ(stranger.run(curl_post(port, "/permit/" + kHook, "{}", named)), "204");
  EXPECT_EQ(events("agent-event").size(), 1u);
  EXPECT_EQ(permits, 0);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(refusals.size(), 4u);
    EXPECT_NE(refusals[0].find("came from process "), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find(", which is not that session's"), std::string::npos) << refusals[0];
  }
  EXPECT_EQ(session.run(curl_post(port, "/permit/" + kHook, "{}", named)), "204");
  EXPECT_EQ(permits, 1);

  // Once the session has ended nobody speaks for it; a post naming no
  // session still reaches the page.
  {
    std::lock_guard lk(mu);
    sessions.clear();
  }
  EXPECT_EQ(session.run(curl_post(port, "/hook/" + kHook, permission, named)), "204");
  EXPECT_EQ(stranger.run(curl_post(port, "/hook/" + kHook, prompt)), "204");
  EXPECT_EQ(events("agent-event").size(), 2u);
}

}  // namespace ondrel::testing::hostile_clients
