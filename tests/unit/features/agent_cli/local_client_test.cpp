/*
 * Checks the client side of the local HTTP link, from raw answer text up to session recovery. The
 * parser is fed strings without a socket, while the posting functions talk to real loopback
 * servers inside the test process. ScriptedServer answers on its own thread from a lambda, and the
 * tests steer it by changing captured variables between posts, which works because a post returns
 * only once its answer is in. McpSessionState carries the session from one post to the next, so
 * the order of the posts matters.
 */
#include "features/agent_cli/local_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "features/attach/loopback_http.hpp"

using namespace ondrel;

namespace {

struct ScriptedReply {
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A server that answers each request with what `script` gives, keeping
// every request it saw.
struct ScriptedServer {
  explicit ScriptedServer(std::function<ScriptedReply(const HttpRequest&)> s) : script(std::move(s)) {
    // Port 0 lets the system pick a free port; tests read it back through port(). The server has
    // to exist before the worker starts, since the thread uses it at once.
    server = std::move(*LoopbackServer::listen(0));
    worker = std::thread([this] {
      while (auto e = server->next()) {
        ScriptedReply r = script(e->request);
        {
          // The request is recorded before the reply goes out, so once a post has returned,
          // requests() already contains it. The lock ends before respond(), which keeps network
          // writes outside it.
          std::lock_guard lk(mu);
          seen.push_back(e->request);
        }
        e->respond(r.status, "application/json", r.body, r.headers);
      }
    });
  }
  ~ScriptedServer() {
    // Closing comes first because it makes next() return nothing and so ends the worker's loop; a
    // join before it would wait forever.
    server->close();
    worker.join();
  }
  // Returns a copy made under the lock, so a test can read it while the worker goes on adding.
  std::vector<HttpRequest> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::function<ScriptedReply(const HttpRequest&)> script;
  std::unique_ptr<LoopbackServer> server;
  std::thread worker;
  std::mutex mu;
  std::vector<HttpRequest> seen;
};

// Listens only to learn a port number, then lets it go, so that a connection to it finds nobody
// listening.
uint16_t free_port() {
  auto s = LoopbackServer::listen(0);
  return (*s)->port();  // closed again when `s` goes
}

}  // namespace

TEST(LocalClient, ParsesStatusBodyAndSession) {
  // The status is the second field of the first line, split at any white space, including \v, \f
  // and a no-break space. Header names match in any case, and a session id is trimmed, but one
  // with a hyphen or no text counts as none. In the chunked row, size 1A is 26 bytes, the whole
  // alphabet; the extension after ";" and the trailer after the last chunk are dropped.
  struct Case {
    std::string raw;
    std::string status, body;
    std::optional<std::string> session;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nmcp-session-id:  AB12 \r\n\r\n{}", "200", "{}", "AB12"},
      {"HTTP/1.1 200 OK\r\nMcp-Session-Id: ab-12\r\n\r\nx", "200", "x", std::nullopt},
      {"HTTP/1.1 200 OK\r\nMcp-Session-Id:\r\n\r\n", "200", "", std::nullopt},
      {"HTTP/1.1\r\n\r\n", "", "", std::nullopt},
      {"HTTP/1.1\v200\fOK\r\n\r\nx", "200", "x", std::nullopt},
      {"HTTP/1.1\u00a0202\r\n\r\n", "202", "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: "
       "1\r\n\r\n",
       "200", "abcdefghijklmnopqrstuvwxyz", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n+2\r\nhi\r\n0\r\n\r\n", "200", "hi", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_local_answer(c.raw);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->session, c.session);
  }
  // Each row breaks at a different step. Size 5 with only "ab" behind it is short, while size 2
  // with "abc" has enough bytes but finds "c" where the line break must follow.
  struct Bad {
    std::string raw, error;
  } bad[] = {
      {"HTTP/1.1 200 OK\r\n", "bad response"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff", "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5", "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "short chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "bad chunk end"},
  };
  for (const auto& b : bad) {
    auto a = parse_local_answer(b.raw);
    ASSERT_FALSE(a) << b.raw;
    EXPECT_EQ(a.error(), b.error) << b.raw;
  }
}

TEST(LocalClient, StatusDecidesWhatTheCallerGets) {
  int status = 202;
  ScriptedServer s([&](const HttpRequest&) { return ScriptedReply{status, "body", {}}; });
  McpSessionState st;
  const uint16_t port = s.server->port();
  // A 202 gives the caller an empty string even though the server sent "body".
  EXPECT_EQ(post_mcp_message(st, port, "/agent/x", {}, R"({"id":1,"method":"ping"})"), "");
  status = 500;
  EXPECT_EQ(post_mcp_message(st, port, "/agent/x", {}, "{}").error().sentence, "the app answered HTTP 500");
  status = 404;  // no initialize was sent: nothing to recover with
  EXPECT_EQ(post_mcp_message(st, port, "/agent/x", {}, "{}"), "body");
  // Three posts made three requests, so the 404 caused no hidden retry.
  EXPECT_EQ(s.requests().size(), 3u);
  EXPECT_EQ(post_local_endpoint(free_port(), "/x", {}, "{}").error(), Failure(ErrorCode::refused, "not running"));
  EXPECT_EQ(post_local_endpoint(0, "/x", {}, "{}").error(), Failure(ErrorCode::refused, "not running"));
}

// An application that takes the request and answers nothing within the
// read limit: the wait ends as a socket's read time-out does.
TEST(LocalClient, AnAnswerThatDoesNotComeInTimeIsAReadTimeOut) {
  // Nothing calls next() on this server, so the request never gets a reply and only the one-second
  // limit ends the wait.
  auto silent = LoopbackServer::listen(0);
  ASSERT_TRUE(silent);
  auto r = post_local_endpoint((*silent)->port(), "/x", {}, "{}", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "Resource temporarily unavailable (os error 11)");
}

TEST(LocalClient, OpensANewSessionOnceWhenTheAppForgotTheOld) {
  std::string current = "aa";
  ScriptedServer s([&](const HttpRequest& r) -> ScriptedReply {
    bool init = r.body.find("\"initialize\"") != std::string::npos;
    if (init) {
      // The first initialize turns "aa" into "a1"; a later one finds another value and gives "b2",
      // so the two sessions can be told apart.
      current = current == "aa" ? "a1" : "b2";
      return ScriptedReply{200, R"({"id":"init"})", {{"Mcp-Session-Id", current}}};
    }
    auto sid = r.header("Mcp-Session-Id");
    // A missing id and an outdated one get the same 404, the client's sign that its session is
    // gone.
    if (!sid || *sid != current) return ScriptedReply{404, "{}", {}};
    return ScriptedReply{200, R"({"id":2,"result":{}})", {}};
  });
  const uint16_t port = s.server->port();
  McpSessionState st;
  const HeaderPairs endpoint{{"X-Cloud-Lead", "L"}};
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  ASSERT_TRUE(post_mcp_message(st, port, "/agent/x", endpoint, init));
  EXPECT_EQ(st.session_id, "a1");
  EXPECT_EQ(post_mcp_message(st, port, "/agent/x", endpoint, R"({"id":2,"method":"tools/list"})"),
            R"({"id":2,"result":{}})");
  // The client still holds "a1", so its next post gets a 404, opens session "b2" and sends the
  // message again. The caller sees only the answer to its own message, not the one to the extra
  // initialize.
  current = "gone";  // the application restarted
  EXPECT_EQ(post_mcp_message(st, port, "/agent/x", endpoint, R"({"id":3,"method":"tools/list"})"),
            R"({"id":2,"result":{}})");
  EXPECT_EQ(st.session_id, "b2");
  auto seen = s.requests();
  // In order: initialize, the first list, the list refused with 404, the new initialize, and the
  // list repeated.
  ASSERT_EQ(seen.size(), 5u);
  // The first initialize again with only its id replaced. It goes out without the old session id
  // but with the endpoint's own headers, as the next two checks show.
  EXPECT_EQ(seen[3].body, R"({"jsonrpc":"2.0","id":"cloud-reinit","method":"initialize","params":{}})");
  EXPECT_FALSE(seen[3].header("Mcp-Session-Id"));
  EXPECT_EQ(seen[3].header("X-Cloud-Lead"), "L");
  EXPECT_EQ(seen[4].header("Mcp-Session-Id"), "b2");
  EXPECT_EQ(seen[4].body, R"({"id":3,"method":"tools/list"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}
