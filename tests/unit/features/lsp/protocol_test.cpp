// The message layer: framing on the wire, requests and their waiters, the
// server's own requests answered, and diagnostics turned into events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/fd.hpp"
#include "features/lsp/framing.hpp"
#include "features/lsp/server.hpp"
#include "features/lsp/server_table.hpp"

namespace ondrel::lsp {
namespace {

// Everything written to a pipe is read back as messages.
std::vector<std::optional<std::string>> read_all(const std::string& bytes, size_t max_messages = 8) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd rd(fds[0]);
  // Writing needs its own thread because a pipe holds only a limited amount: a body of kMaxBody
  // bytes would block the writer before anyone had begun to read.
  std::thread writer([w = fds[1], bytes] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(w);
  });
  FdReader reader(rd.get());
  std::vector<std::optional<std::string>> out;
  // The empty optional that ends reading is stored too, so a result that closes with std::nullopt
  // shows that the reader stopped there. With `max_messages` reached first, there is no such last
  // entry.
  while (out.size() < max_messages) {
    auto m = read_lsp_message(reader);
    out.push_back(m);
    if (!m) break;
  }
  // The read end is closed before the join. If reading stopped early, a writer blocked on a full
  // pipe would otherwise keep the join waiting forever.
  rd.reset();
  writer.join();
  return out;
}

TEST(LspFraming, HeaderBlocksAreReadLenientlyButBounded) {
  using Msgs = std::vector<std::optional<std::string>>;
  EXPECT_EQ(read_all("Content-Length: 5\r\nContent-Type: application/json\r\n\r\nhello"),
            (Msgs{"hello", std::nullopt}));
  // The blank lines at the start form blocks without a length and are skipped. A length of 0 gives
  // an empty string, which is a message and not the end of input.
  EXPECT_EQ(read_all("\r\n\r\ncOnTeNt-LeNgTh :  +3 \r\n\r\nabcContent-Length: 0\r\n\r\n"),
            (Msgs{"abc", "", std::nullopt}));
  // The later length counts; a later bad one leaves the block without one,
  // and reading goes on to the next usable block.
  EXPECT_EQ(read_all("Content-Length: 9\r\nContent-Length: 2\r\n\r\nokContent-Length: 2\r\nContent-Length: -1\r\n\r\n"
                     "junk line\r\nContent-Length: 1\r\n\r\nz"),
            (Msgs{"ok", "z", std::nullopt}));
  // A body cut off by the end of input is not handed out in part.
  EXPECT_EQ(read_all("Content-Length: 10\r\n\r\nshort"), (Msgs{std::nullopt}));
  EXPECT_EQ(read_all("Content-Length: 67108865\r\n\r\nx"), (Msgs{std::nullopt}));
  // The largest 64-bit length is a good number, only too long a body; one
  // past it is no number at all, and the block goes on without a length.
  EXPECT_EQ(read_all("Content-Length: 18446744073709551615\r\n\r\nContent-Length: 2\r\n\r\n{}"), (Msgs{std::nullopt}));
  EXPECT_EQ(read_all("Content-Length: 18446744073709551616\r\n\r\nContent-Length: 2\r\n\r\n{}"),
            (Msgs{"{}", std::nullopt}));
  // An overlong header line ends reading for good, even though a usable length follows it. The
  // same goes for a line that is not valid UTF-8, while the plain `junk line` above was merely
  // ignored.
  EXPECT_EQ(read_all("X-Junk: " + std::string(kMaxHeaderLine, 'a') + "\r\nContent-Length: 1\r\n\r\nz"),
            (Msgs{std::nullopt}));
  EXPECT_EQ(read_all("Bad: \xff\r\nContent-Length: 1\r\n\r\nz"), (Msgs{std::nullopt}));

  // A body of exactly kMaxBody bytes is still accepted, so the limit is inclusive.
  std::string big(kMaxBody, 'b');
  auto got = read_all(frame_lsp_message(big), 1);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->size(), kMaxBody);
}

// Keeps what the server would have written instead of sending it. The list is locked because a
// responder thread polls it while the test thread sends, and bodies() returns a copy so that
// callers can look at it without holding the lock.
class RecordingLink : public LspLink {
 public:
  std::expected<void, std::string> send(std::string_view body) override {
    std::lock_guard lk(mu);
    sent.emplace_back(body);
    return {};
  }
  void stop() override {}
  void ended() override { ++ends; }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  int ends = 0;
};

// Joins an LspServer to a recording link and an event list, with no process behind it. Incoming
// messages are passed to handle_lsp_message directly, so a test plays the server's side itself.
struct Fixture {
  Fixture() {
    server = std::make_shared<LspServer>();
    // The key's folder has a trailing slash and the root has none, which lets the tests tell them
    // apart: events report `/p/` as `cwd`, while file paths are taken relative to `/p`.
    server->key = {"", "/p/", "typescript"};
    server->root = "/p";
    auto l = std::make_unique<RecordingLink>();
    // The raw pointer is taken before ownership moves to the server, and it stays valid as long as
    // the server keeps this link.
    link = l.get();
    server->link = std::move(l);
    server->sink = [this](std::string_view ev, const Json& payload) { events.emplace_back(std::string(ev), payload); };
  }
  // Answers the next request the server writes, from another thread: the
  // first body written after this call, not one already sent.
  void answer_next(const std::string& response_json_without_id) {
    // Counted here and not on the new thread: the request might already be written by the time
    // that thread runs, and it would then wait for another one forever.
    size_t seen = link->bodies().size();
    // Assigning to a std::thread that is still joinable terminates the program, so a test must
    // join `responder` before it calls this again.
    responder = std::thread([this, seen, response_json_without_id] {
      for (;;) {
        auto b = link->bodies();
        if (b.size() > seen) {
          // The id is copied from the request just written, since that is how the response finds
          // its waiter.
          auto id = json::parse(b.back())->at("id").get<int64_t>();
          auto msg = *json::parse(response_json_without_id);
          msg["id"] = id;
          handle_lsp_message(*server, msg);
          return;
        }
        std::this_thread::yield();
      }
    });
  }
  ~Fixture() {
    // Joined before the members go away, because the thread uses `link` and `server`. The check
    // covers tests that never started a responder or have joined it already.
    if (responder.joinable()) responder.join();
  }
  ServerPtr server;
  RecordingLink* link;
  std::vector<std::pair<std::string, Json>> events;
  std::thread responder;
};

TEST(LspMessages, RequestsGetTheirResponsesOrAClearFailure) {
  Fixture f;
  // The responder has to be set up first, since lsp_request blocks until the answer arrives or its
  // time limit runs out.
  f.answer_next(R"({"jsonrpc":"2.0","result":{"x":1}})");
  auto ok = lsp_request(*f.server, "textDocument/hover", Json{{"a", 1}}, 15);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Json{{"x", 1}}));
  EXPECT_EQ(f.link->bodies()[0], R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"a":1}})");
  f.responder.join();

  // An error wins over a result sent beside it, and one without a message is reported as plain
  // `error`.
  f.answer_next(R"({"jsonrpc":"2.0","error":{"code":1,"message":"bad position"},"result":5})");
  EXPECT_EQ(lsp_request(*f.server, "m", nullptr, 15).error(), "bad position");
  f.responder.join();
  f.answer_next(R"({"jsonrpc":"2.0","error":{"code":1}})");
  EXPECT_EQ(lsp_request(*f.server, "m", nullptr, 15).error(), "error");
  f.responder.join();

  // No answer in time; the late response is then dropped without effect.
  EXPECT_EQ(lsp_request(*f.server, "m", nullptr, 0).error(), kNoAnswer);
  // The three requests above took ids 1 to 3, so the one that timed out had id 4.
  handle_lsp_message(*f.server, Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", 1}});
  EXPECT_TRUE(f.server->pending.empty());

  f.server->alive = false;
  // With the server no longer alive the request must fail before anything is written, so the
  // number of bodies may not change.
  size_t before = f.link->bodies().size();
  EXPECT_EQ(lsp_request(*f.server, "m", nullptr, 15).error(), kEnded);
  EXPECT_EQ(f.link->bodies().size(), before);
}

TEST(LspMessages, ServerRequestsAreAnsweredWithTheirOwnId) {
  Fixture f;
  handle_lsp_message(
      *f.server,
      *json::parse(R"({"jsonrpc":"2.0","id":"c1","method":"workspace/configuration","params":{"items":[{},{}]}})"));
  handle_lsp_message(*f.server, *json::parse(R"({"jsonrpc":"2.0","id":"r7","method":"client/registerCapability"})"));
  handle_lsp_message(*f.server, *json::parse(R"({"jsonrpc":"2.0","id":9,"method":"workspace/configuration"})"));
  handle_lsp_message(*f.server, *json::parse(R"({"jsonrpc":"2.0","method":"window/logMessage"})"));
  // A configuration request gets one null for each item asked for: two items give `[null,null]`,
  // no params give `[]`. The id goes back with its own type, string or number, and the log
  // notification, having no id, gets no reply.
  EXPECT_EQ(f.link->bodies(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"c1","result":[null,null]})",
                                                        R"({"jsonrpc":"2.0","id":"r7","result":null})",
                                                        R"({"jsonrpc":"2.0","id":9,"result":[]})"}));
}

TEST(LspMessages, EndingWakesEveryWaiterAtOnce) {
  Fixture f;
  std::vector<std::thread> waiting;
  std::vector<std::string> errors(3);
  // Each thread writes only its own slot of `errors`, so no lock is needed. The limit of 600 is
  // far longer than the test should take, so a waiter that is not woken shows up as a hang.
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&, i] { errors[i] = lsp_request(*f.server, "m", nullptr, 600).error(); });
  while (f.link->bodies().size() < 3) std::this_thread::yield();
  // Called only once all three requests are written; one made after the end would fail with kEnded
  // instead of kNoAnswer.
  lsp_server_ended(f.server);
  for (auto& t : waiting) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(3, std::string(kNoAnswer)));
  EXPECT_FALSE(f.server->alive);
  EXPECT_EQ(f.link->ends, 1);
}

TEST(LspDiagnostics, NotificationsBecomeEventsForFilesInsideTheProject) {
  Fixture f;
  // Old events are cleared first, so entry 0 always belongs to the latest call and an empty list
  // means that nothing was sent.
  auto publish = [&](const Json& params) {
    f.events.clear();
    handle_lsp_message(*f.server,
                       Json{{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", params}});
  };
  // As the reader builds them from a server's bytes: how a number was
  // written decides its kind.
  Json range = *json::parse(R"({"start":{"line":1,"character":2},"end":{"line":3,"character":4}})");
  // The first five entries are dropped: positions must be written as non-negative integers, so
  // `3.0`, `-1`, `-0` and `1e1` all fail, as does a missing `character`. The last two stay, and a
  // severity that is absent or `-0` becomes 1.
  Json list = *json::parse(R"([
      {"range":{"start":{"line":3.0,"character":0},"end":{"line":3,"character":4}}},
      {"range":{"start":{"line":-1,"character":0},"end":{"line":3,"character":4}}},
      {"range":{"start":{"line":0,"character":-0},"end":{"line":3,"character":4}}},
      {"range":{"start":{"line":0,"character":0},"end":{"line":3,"character":1e1}}},
      {"range":{"start":{"line":1,"character":2},"end":{"line":3}}},
      {"range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}},
      {"range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}},"severity":-0}
  ])");
  Json first = *json::parse(R"({"range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}},)"
                            R"("severity":2,"source":"ts","code":7})");
  first["message"] = std::string(5000, 'm');
  list.insert(list.begin(), first);
  publish({{"uri", "file:///p/src/a%20b.ts"}, {"diagnostics", list}});
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "lsp-diagnostics");
  const Json& ev = f.events[0].second;
  EXPECT_EQ(ev["cwd"], "/p/");
  EXPECT_EQ(ev["host"], "");
  EXPECT_EQ(ev["path"], "src/a b.ts");
  // Eight entries went in: `first`, the five bad ones and the two good ones, which leaves three.
  ASSERT_EQ(ev["diagnostics"].size(), 3u);
  // Comparing the dumped text makes the order of members and the way numbers are written count
  // too. The message is cut from 5000 to 4000 characters, and `code` is not passed on.
  EXPECT_EQ(ev["diagnostics"][0].dump(), Json({{"line", 1},
                                               {"character", 2},
                                               {"end_line", 3},
                                               {"end_character", 4},
                                               {"severity", 2},
                                               {"message", std::string(4000, 'm')},
                                               {"source", "ts"}})
                                             .dump());
  EXPECT_EQ(ev["diagnostics"][1]["severity"], 1);
  EXPECT_EQ(ev["diagnostics"][1]["message"], "");
  EXPECT_EQ(ev["diagnostics"][1]["source"], "");
  EXPECT_EQ(ev["diagnostics"][2]["severity"], 1);

  // Diagnostics that are not a list count as none, and the event is still sent.
  publish({{"uri", "file:///p/x.ts"}, {"diagnostics", "nope"}});
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].second["diagnostics"], Json::array());

  // Of 2500 valid entries, 2000 are passed on.
  Json many = Json::array();
  for (int i = 0; i < 2500; ++i) many.push_back({{"range", range}, {"message", std::to_string(i)}});
  publish({{"uri", "file:///p/x.ts"}, {"diagnostics", many}});
  EXPECT_EQ(f.events[0].second["diagnostics"].size(), 2000u);

  // `/project2` starts with the same characters as the root `/p` but lies outside it. The others
  // are the root itself, a broken escape and a value that is not a string; none of them produces
  // even an empty event.
  for (Json uri : {Json("file:///p"), Json("file:///project2/x.ts"), Json("file:///p/%zz.ts"), Json(5)}) {
    publish({{"uri", uri}, {"diagnostics", list}});
    EXPECT_TRUE(f.events.empty()) << uri.dump();
  }
}

}  // namespace
}  // namespace ondrel::lsp
