#include "features/attach/loopback_http.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/loopback_client.hpp"

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<LoopbackServer> serve(HttpLimits limits = {}) {
  auto s = LoopbackServer::listen(0, limits);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// Sends `request` on another thread; the future holds the whole answer.
std::future<std::string> ask(uint16_t port, std::string request) {
  return std::async(std::launch::async, [port, request] { return http_raw(port, request); });
}

long thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return std::distance(tasks, std::filesystem::directory_iterator());
}

}  // namespace

TEST(LoopbackHttp, HandsOverWholeRequestsAndAnswersOnce) {
  auto server = serve();
  auto answer = ask(server->port(), http_request("PUT", "/a/b?c=%20", "{\"x\":1}", "x-One: 1\r\nX-ONE: 2\r\n"));
  auto ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.method, "PUT");
  EXPECT_EQ(ex->request.target, "/a/b?c=%20");
  EXPECT_EQ(ex->request.body, "{\"x\":1}");
  EXPECT_EQ(ex->request.header("X-One"), "1");
  EXPECT_TRUE(ex->respond(204));
  EXPECT_FALSE(ex->respond(200, "text/plain", "again"));
  EXPECT_EQ(answer.get(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

  // Dropped unanswered: 500 with no body.
  answer = ask(server->port(), http_request("POST", "/x"));
  server->next().reset();
  EXPECT_EQ(status_of(answer.get()), 500);

  EXPECT_EQ(http_response_text(200, "text/plain", "hi"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nhi");
}

TEST(LoopbackHttp, RefusesWhatItCannotReadAndCapsBodies) {
  auto server = serve({.max_body = 8});
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GET /x\r\n\r\n", 400},
      {"GET /x HTTP/1.1 extra\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc", 400},
      {"POST /x HTTP/1.1\r\nbad header\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(http_raw(server->port(), c.request)), c.status) << c.request;

  std::string head(20 * 1024, 'a');
  EXPECT_EQ(status_of(http_raw(server->port(), "GET /" + head + " HTTP/1.1\r\n\r\n")), 431);

  // Only the first max_body bytes of a longer body are read.
  auto answer = ask(server->port(), http_request("POST", "/x", "0123456789abcdef"));
  auto ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.body, "01234567");
  ex->respond(204);
  answer.get();
}

TEST(LoopbackHttp, BodiesAreHandedOverAsFarAsTheyCame) {
  auto server = serve({.max_body = 8});
  const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string request;  // the client sends no more after it
    std::string body;
  } cases[] = {
      {head + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", "abcde"},
      {head + "transfer-encoding: gzip, CHUNKED\r\n\r\n+2\r\nab\r\n0\r\n\r\n", "ab"},
      {head + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", "abcdefgh"},
      {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "ab"},
      {head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", "ab"},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n2\r\nab\r\n0\r\n\r\n", "ab"},
      {head + "Content-Length: 100\r\n\r\n{\"a\":1}", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    auto fd = connect_loopback(server->port());
    send_text(fd.get(), c.request);
    ::shutdown(fd.get(), SHUT_WR);
    auto ex = server->next();
    ASSERT_TRUE(ex) << c.request;
    EXPECT_EQ(ex->request.body, c.body) << c.request;
    ex->respond(204);
    EXPECT_EQ(status_of(read_answer(fd.get())), 204) << c.request;
  }

  // A body still coming at the time limit is handed over as far as it came.
  auto slow = serve({.read_time = 300ms});
  auto fd = connect_loopback(slow->port());
  send_text(fd.get(), head + "Content-Length: 10\r\n\r\nabc");
  auto ex = slow->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.body, "abc");
  ex->respond(204);
  EXPECT_EQ(status_of(read_answer(fd.get())), 204);
}

TEST(LoopbackHttp, AStalledClientHoldsUpNobodyAndInFlightRequestsAreBounded) {
  auto server = serve({.read_time = 60s, .max_in_flight = 2});
  // Half a request that never ends.
  auto stalled = connect_loopback(server->port());
  send_text(stalled.get(), "POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");

  auto answer = ask(server->port(), http_request("POST", "/quick", "{}"));
  auto ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.target, "/quick");
  auto second = ask(server->port(), http_request("POST", "/second"));
  auto ex2 = server->next();
  ASSERT_TRUE(ex2);

  // The two held here fill the bound; the stalled one, still being read,
  // does not count.
  EXPECT_EQ(status_of(http_raw(server->port(), http_request("POST", "/third"))), 503);
  ex->respond(204);
  ex2->respond(204);
  EXPECT_EQ(status_of(answer.get()), 204);
  EXPECT_EQ(status_of(second.get()), 204);

  // The stalled client goes away: what it sent is handed over after the
  // others.
  stalled.reset();
  ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.target, "/slow");
  EXPECT_EQ(ex->request.body, "abc");
  ex->respond(204);
  auto later = ask(server->port(), http_request("GET", "/later"));
  ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.target, "/later");
  ex->respond(204);
  later.get();
}

TEST(LoopbackHttp, SlowHeadsAreCutShortAndTheOldestStalledConnectionGivesWay) {
  // True when the server closed the connection within `limit`.
  auto closed_within = [](int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    }
    return false;
  };
  {
    // A head sent a line at a time is closed at the head's limit, however
    // long the whole request may take.
    auto server = serve({.head_time = 300ms, .read_time = 60s});
    auto slow = connect_loopback(server->port());
    send_text(slow.get(), "POST /slow HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      send_text(slow.get(), "X-Slow: 1\r\n");
      closed = closed_within(slow.get(), 100ms);
    }
    EXPECT_TRUE(closed);
  }
  // One account's unfinished connections beyond its limit close the oldest
  // ones; the new connection is served.
  auto server = serve({.head_time = 60s, .read_time = 60s, .max_reading_per_account = 3});
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(connect_loopback(server->port()));
    send_text(stalled.back().get(), "POST /stalled HTTP/1.1\r\n");
  }
  auto answer = ask(server->port(), http_request("POST", "/quick"));
  auto ex = server->next();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.target, "/quick");
  ex->respond(204);
  EXPECT_EQ(status_of(answer.get()), 204);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_within(stalled[i].get(), 5s)) << i;
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(closed_within(stalled[i].get(), 200ms)) << i;
}

TEST(LoopbackHttp, ServesOnlyRequestsAddressedToItself) {
  auto with = [](std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r;
    r.headers = std::move(headers);
    return r;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool served;
  } cases[] = {
      {{}, true},
      {{{"Host", "127.0.0.1"}}, true},
      {{{"host", "LOCALHOST:4000"}}, true},
      {{{"Host", "[::1]:4000"}, {"Origin", "http://localhost:5173"}}, true},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "https://[::1]"}}, true},
      {{{"Host", "127.0.0.1:4001"}}, false},
      {{{"Host", "127.0.0.1:"}}, false},
      {{{"Host", "localhost.attacker.example:4000"}}, false},
      {{{"Host", "attacker.example"}}, false},
      {{{"Host", "127.0.0.1"}, {"Host", "attacker.example"}}, false},
      {{{"Origin", "http://attacker.example"}}, false},
      {{{"Origin", "http://127.0.0.1.attacker.example"}}, false},
      {{{"Origin", "http://localhost:80x"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "file://"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [n, v] : c.headers) shown += n + ": " + v + "; ";
    EXPECT_EQ(from_this_site(with(c.headers), 4000), c.served) << shown;
  }
}

TEST(LoopbackHttp, AClosedListenerRunsDryAfterWhatWaits) {
  auto server = serve();
  auto answer = ask(server->port(), http_request("POST", "/waiting"));
  // Wait until the request is complete and queued before closing.
  auto ex = server->next();
  ASSERT_TRUE(ex);
  server->close();
  EXPECT_EQ(server->next(), nullptr);
  ex->respond(204);
  EXPECT_EQ(status_of(answer.get()), 204);
  EXPECT_FALSE(connect_loopback(server->port()));
}

TEST(LoopbackHttp, ConnectionThreadsEndWithTheirRequests) {
  auto server = serve();
  const long before = thread_count();
  std::thread answerer([&] {
    while (auto ex = server->next()) ex->respond(204);
  });
  for (int i = 0; i < 300; ++i) ASSERT_EQ(status_of(http_raw(server->port(), http_request("POST", "/x", "{}"))), 204);
  server->close();
  answerer.join();
  // The answering thread is gone again; every connection's thread with it.
  EXPECT_TRUE(ondrel::testing::eventually([&] { return thread_count() <= before; }, 10s, 10ms))
      << thread_count() << " threads, " << before << " before";
}
