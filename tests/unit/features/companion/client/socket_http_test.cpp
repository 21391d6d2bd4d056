// The socket HTTP client against small socket fixtures.
#include "features/companion/client/socket_http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/hostile_daemon.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::write_text;

// Listens on a socket in a private folder and answers each connection with
// `reply` (after reading the request head), in six pieces `gap` apart when
// a gap is given; keeps the last request.
class SocketFixture {
 public:
  // Binding and listening are finished before the thread starts and the constructor returns, so a
  // test can connect at once without waiting for the loop.
  explicit SocketFixture(std::string reply, bool hang = false, std::chrono::milliseconds gap = {})
      : reply_(std::move(reply)), hang_(hang), gap_(gap) {
    path = (dir / "daemon.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the copied path always ends in a null
    // byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~SocketFixture() {
    // The order matters: the flag is set first, the shutdown then wakes a blocked accept(), and
    // the descriptor is closed only after the join, when the loop can no longer use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }
  // Declared before dir, which refers into it, and destroyed after the destructor body has closed
  // the socket.
  testing::Sandbox box;
  const fs::path& dir = box.root;
  std::string path;

 private:
  void loop() {
    while (!stop_) {
      // Connections are served one after another. A negative result is the normal way out once the
      // destructor has shut the socket down.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the head and does not wait for a body; request_ holds
      // only what had arrived by then.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before any answer is sent, so a test that has its reply finds the matching
        // request here.
        std::lock_guard lk(mu_);
        request_ = got;
      }
      // Sends nothing and keeps reading until the client closes its end, so the client's own time
      // limit has to end the call.
      if (hang_) {
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        const size_t piece = gap_.count() > 0 ? reply_.size() / 6 + 1 : reply_.size();
        size_t off = 0;
        while (off < reply_.size()) {
          if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
          // The client may hang up early, for instance on an answer over its limit; MSG_NOSIGNAL
          // turns that into an error result instead of a signal that would kill the test process.
          // A send may also take only part of the piece, so off moves by what was taken.
          ssize_t n = ::send(c, reply_.data() + off, std::min(piece, reply_.size() - off), MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }
  std::string reply_;
  bool hang_;
  std::chrono::milliseconds gap_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

TEST(SocketHttp, FramingsAndTheirFailures) {
  struct Case {
    std::string reply;
    std::optional<std::string> body;  // else the failure text
    std::string failure;
  };
  // A valid length cuts the body and an unreadable one is ignored, so the body runs to the close.
  // In chunks, "3;x=1" counts as 3 and "+2" as 2, but a lone "+" is no size. 67108865 is 64 MiB
  // plus one byte and is refused from the header alone, as no body follows it.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello", ""},
      {"HTTP/1.0 200 OK\r\nX: 1\r\n\r\nto the end", "to the end", ""},
      {"HTTP/1.1 404 Not Found\r\ncontent-length: nope\r\n\r\nread all", "read all", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-ENCODING: gzip, Chunked\r\n\r\n3;x=1\r\nabc\r\n+2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", std::nullopt, "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", std::nullopt, "bad chunk size"},
      {"HTTP/1.1 OK 200\r\n\r\n", std::nullopt, "bad status line: HTTP/1.1 OK 200"},
      {"", std::nullopt, "bad status line: "},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt, "connection closed in headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", std::nullopt, "answer too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", std::nullopt, "the answer ended early"},
  };
  for (const auto& c : cases) {
    SocketFixture fx(c.reply);
    auto r = socket_http_request(fx.path, "GET", "/x", std::nullopt, 5s);
    if (c.body) {
      ASSERT_TRUE(r) << c.reply;
      EXPECT_EQ(r->body, *c.body);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().text, c.failure) << c.reply;
    }
  }
}

TEST(SocketHttp, BodyCeilingWithoutLength) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  {
    // Exactly at the ceiling: the body has to come through whole.
    SocketFixture fx(head + std::string(kMaxAnswerBytes, 'a'));
    auto r = socket_http_request(fx.path, "GET", "/", std::nullopt, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kMaxAnswerBytes);
  }
  // Over the ceiling with no declared length, the body is cut and the call still succeeds, unlike
  // a Content-Length that is too large, which fails.
  SocketFixture fx(head + std::string(70u << 20, 'a'));
  auto r = socket_http_request(fx.path, "GET", "/", std::nullopt, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kMaxAnswerBytes);
}

TEST(SocketHttp, RequestBytesAndExtraHeaders) {
  SocketFixture fx("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  // The headers with a colon in the name, a line break in the value or an empty name are left out
  // and the others keep their order. A line break let through would begin a header line of its
  // own.
  auto r = socket_http_request(fx.path, "POST", "/v1/x?a=1", std::string(), 5s,
                               {{"x-one", "1"}, {"bad:name", "v"}, {"x-bad", "a\nb"}, {"", "v"}, {"x-two", "2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(fx.request(),
            "POST /v1/x?a=1 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nUser-Agent: "
            "ondrel-cloud-desktop\r\nConnection: close\r\nx-one: 1\r\nx-two: 2\r\nContent-Type: "
            "application/json\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(socket_http_request(fx.path, "GET", "/y", std::nullopt, 5s));
  // No body differs from an empty one: the POST above with an empty string sends Content-Length:
  // 0, the GET with nullopt sends no Content- header.
  EXPECT_EQ(fx.request().find("Content-"), std::string::npos);
}

TEST(SocketHttp, NothingListeningTimeOutAndWhichSocketsAreUsed) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  auto none = socket_http_request((root / "daemon.sock").string(), "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(none);
  // An error without text means that no connection was made; failures after connecting carry one.
  EXPECT_EQ(none.error().text, std::nullopt);

  SocketFixture hang("", true);
  auto slow = socket_http_request(hang.path, "GET", "/", std::nullopt, 200ms);
  ASSERT_FALSE(slow);
  // Running out of time while waiting for the answer shows up as the system's text for EAGAIN.
  EXPECT_EQ(slow.error().text, std::strerror(EAGAIN));
  // Zero must not stand for no limit, or the call would never return from this silent daemon.
  EXPECT_FALSE(socket_http_request(hang.path, "GET", "/", std::nullopt, 0s));

  // The read limit holds for each wait, not for the whole answer.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world";
  // The reply has 51 bytes, so a piece is 51 / 6 + 1 = 9 bytes and six are sent, 300 ms before
  // each: about 1.8 s in all, though no single wait comes near the 1 s limit.
  SocketFixture steady(reply, false, 300ms);
  const auto started = std::chrono::steady_clock::now();
  auto whole = socket_http_request(steady.path, "GET", "/", std::nullopt, 1s);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "hello, world");

  // A link to the socket, a relative path and a folder others may write to
  // all reach the daemon.
  SocketFixture ok("HTTP/1.1 200 OK\r\n\r\n");
  fs::create_symlink(ok.path, root / "link.sock");
  // Opens the folder to everyone, the case of a folder others may write to.
  fs::permissions(ok.dir, fs::perms::all, fs::perm_options::replace);
  for (const auto& path :
       {(root / "link.sock").string(), fs::relative(ok.path, fs::current_path()).string(), ok.path}) {
    auto r = socket_http_request(path, "GET", "/", std::nullopt, 1s);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
  }
  // What is no socket reads as a socket where nothing listens.
  write_text(root / "file.sock", "x");
  auto file = socket_http_request((root / "file.sock").string(), "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, std::nullopt);
}

// Whatever a hostile daemon does, the call ends within seconds with an error
// and the client reads no more than its cap.
TEST(SocketHttp, HostileDaemonsEndTheCallWithinBounds) {
  for (const auto& b : testing::hostile_behaviours()) {
    if (b.tried == testing::HostileBehaviour::Tried::ByStream) continue;
    SCOPED_TRACE(b.name);
    testing::HostileDaemon daemon(b);
    ASSERT_TRUE(daemon.bind_ok);
    std::optional<std::string> body;
    // The body also picks the method below: with one the request is a POST, without one a GET.
    if (b.request_body > 0) body = std::string(b.request_body, ' ');
    const auto started = std::chrono::steady_clock::now();
    auto r = socket_http_request(daemon.path, body ? "POST" : "GET", "/v1/x", body, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // seconds, not minutes
    if (r) {
      // Moves on to the next behaviour, because error() may not be read from a result that holds a
      // value.
      ADD_FAILURE() << "answered " << r->status;
      continue;
    }
    EXPECT_EQ(r.error().text, b.call_error);
    EXPECT_LE(daemon.finish(), b.cap + testing::kSocketSlack);
  }
}

// A daemon that stops reading a large request holds the caller for the
// write limit, not for the time the caller would wait for an answer, be it
// longer or shorter.
TEST(SocketHttp, TheRequestIsWrittenWithinTheWriteLimit) {
  for (const auto& b : testing::hostile_behaviours()) {
    if (!b.slow_reader) continue;
    // The two limits lie on either side of the window checked below. If the read limit governed
    // the write, 1 s would end before the 4 s floor and 60 s would run past the 40 s ceiling.
    for (auto read_limit : {1s, 60s}) {
      testing::HostileDaemon daemon(b);
      ASSERT_TRUE(daemon.bind_ok);
      const auto started = std::chrono::steady_clock::now();
      auto r = socket_http_request(daemon.path, "POST", "/v1/x", std::string(b.request_body, ' '), read_limit);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_GE(took, 4s) << read_limit.count();  // about 5 s
      EXPECT_LT(took, 40s) << read_limit.count();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, b.call_error);
      daemon.finish();
    }
  }
}

TEST(SocketHttp, PercentEncoding) {
  // The slash is encoded too, as the text is meant for a query value. Encoding goes byte by byte,
  // so the two UTF-8 bytes of one accented letter give two escapes.
  EXPECT_EQ(percent_encode_query("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode_query("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_query("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_query(""), "");
}

}  // namespace
}  // namespace ondrel
