// The companion tool client's pieces that need no companion tool: program
// search, statistics, label and output rules, the socket HTTP client against
// small socket fixtures, and the route rules.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "support/companion_test_support.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/socket_http.hpp"
#include "features/companion/client/data_dir.hpp"
#include "base/text.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::write_text;

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  write_text(path, "#!/bin/sh\n");
  // Replacing the mode sets exactly these bits, whatever the umask left on the new file.
  fs::permissions(path, perms, fs::perm_options::replace);
}

TEST(CallStats, CountsFailuresDurationsAndKeepsTheFirstMoment) {
  // Makes sure a first moment exists even when this test runs alone, so the later comparison shows
  // that further calls do not move it.
  record_call_stats("test warmup", 1ms, true);
  auto since = call_stats_snapshot().since;
  ASSERT_TRUE(since);
  record_call_stats("test stats a", 10ms, true);
  record_call_stats("test stats a", 31ms, false);
  auto snap = call_stats_snapshot();
  EXPECT_EQ(snap.since, since);
  // The two calls add up to 10 + 31 = 41 ms, and the failed one counts toward the total and the
  // longest time as well.
  const CallStats& s = snap.labels.at("test stats a");
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.total, 41ms);
  EXPECT_EQ(s.longest, 31ms);
}

TEST(ProgramSearch, OrderRulesAndCandidates) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  fs::path login = root / "login", proc = root / "proc", home = root / "home";
  make_program(login / "ondrel");
  make_program(proc / "ondrel");
  // Login PATH first, then the process PATH.
  EXPECT_EQ(find_program("ondrel", {login.string(), proc.string(), std::nullopt, false}), (login / "ondrel").string());
  // A relative or empty entry is never searched.
  EXPECT_EQ(find_program("ondrel", {"::bin:./tools", proc.string(), std::nullopt, false}), (proc / "ondrel").string());
  // A copy without the execute bit does not hide a working one.
  fs::permissions(login / "ondrel", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // The same search as the first one, but the login copy has lost its execute bit, so the search
  // goes on to the process PATH.
  EXPECT_EQ(find_program("ondrel", {login.string(), proc.string(), std::nullopt, false}), (proc / "ondrel").string());
  // A link to a program counts; a folder of that name does not.
  fs::path linked = root / "linked", folder = root / "folder";
  fs::create_directories(linked);
  fs::create_symlink(proc / "ondrel", linked / "ondrel");
  fs::create_directories(folder / "ondrel");
  // The first entry holds only a directory named ondrel and is passed over. The result is the
  // link's own path, not the path of its target.
  EXPECT_EQ(find_program("ondrel", {folder.string() + ":" + linked.string(), std::nullopt, std::nullopt, false}),
            (linked / "ondrel").string());
  // The home folders come after the PATH, and only for an absolute HOME.
  make_program(home / ".cargo/bin/ondrel");
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, home.string(), false}),
            (home / ".cargo/bin/ondrel").string());
  // Created after the .cargo copy and yet found first below, so .local/bin ranks ahead of
  // .cargo/bin whatever the order of creation.
  make_program(home / ".local/bin/ondrel");
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, home.string(), false}),
            (home / ".local/bin/ondrel").string());
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, "relative/home", false}), std::nullopt);
  // Without any PATH the fixed list is searched.
  EXPECT_EQ(find_program("env", {std::nullopt, std::nullopt, std::nullopt, false}), "/usr/bin/env");
  // A managed device prefers root's own copy; a link there is refused.
  make_program(proc / "env");
  // The two calls differ only in the last flag: with it the system copy wins over the PATH entry,
  // without it the PATH entry wins.
  EXPECT_EQ(find_program("env", {proc.string(), std::nullopt, std::nullopt, true}), "/usr/bin/env");
  EXPECT_EQ(find_program("env", {proc.string(), std::nullopt, std::nullopt, false}), (proc / "env").string());
  // The refusal of a link can only be seen where /usr/bin/sh is one. On other systems this part is
  // skipped.
  if (fs::is_symlink("/usr/bin/sh")) {
    make_program(proc / "sh");
    EXPECT_EQ(find_program("sh", {proc.string(), std::nullopt, std::nullopt, true}), (proc / "sh").string());
  }
}

TEST(CompanionDataDir, NoCandidatesWithoutAnAbsoluteHome) {
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", "/x/data"}};
  // The lookup holds the map by reference, so the entries added further down change what the same
  // object answers.
  VarLookup var = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // An absolute XDG_DATA_HOME alone is not enough while HOME is unset.
  EXPECT_EQ(ondrel_data_dir(var), std::nullopt);
  EXPECT_TRUE(ondrel_data_dir_lookup(var).empty());
  env["HOME"] = "home";
  EXPECT_TRUE(ondrel_data_dir_lookup(var).empty());
  // The explicit folder is accepted even though HOME is still the relative "home" at this point.
  env["ONDREL_DATA_DIR"] = "/srv/o";
  EXPECT_EQ(ondrel_data_dir(var), fs::path("/srv/o"));
}

TEST(CliLabels, CommandWordsOfALine) {
  // The label takes at most three plain words after the program name and stops at an option, a
  // quoted text or a capitalised word. "ondrel a b c d" thus loses its d, and "ondrel Deploy now"
  // leaves only the prefix with its trailing space. A leading cd is stepped over, and a line for
  // another program is counted as other.
  const std::pair<const char*, const char*> cases[] = {
      {"ondrel cloud tasks show --json", "cli cloud tasks show"},
      {"cd '/p' && ondrel bus post 'Hello there'", "cli bus post"},
      {"ondrel Deploy now", "cli "},
      {"ondrel a b c d", "cli a b c"},
      {"git status", "cli other"},
  };
  for (auto [line, label] : cases) EXPECT_EQ(cli_stats_label(line), label) << line;
}

TEST(JsonPick, WholeTextThenFirstObjectLine) {
  EXPECT_EQ(pick_json_value(" {\"a\":1}\n"), Json::parse(R"({"a":1})"));
  // An array is accepted when it is the whole text; the last case below shows that an array on one
  // line among others is not.
  EXPECT_EQ(pick_json_value("[1,2]"), Json::parse("[1,2]"));
  EXPECT_EQ(pick_json_value("{\"a\":1}\nprogress 50%\r\n"), Json::parse(R"({"a":1})"));
  // The array line and the string line are valid JSON but are passed over, since only an object
  // counts in the line search. The carriage return at the end does no harm.
  EXPECT_EQ(pick_json_value("log\n[1,2]\n\"s\"\n{\"b\":2}\r\n"), Json::parse(R"({"b":2})"));
  EXPECT_EQ(pick_json_value("no json\n[1]\n"), std::nullopt);
}

TEST(ShellLine, PlainWordsAreReadAndEverythingElseNeedsTheShell) {
  using Words = std::optional<std::vector<std::string>>;
  // The quote closes, an escaped apostrophe follows and the quote opens again, so the three pieces
  // join into the single word "it's here".
  EXPECT_EQ(plain_command_words("ondrel bus post 'it'\\''s here' --to=a@b"),
            (Words{{"ondrel", "bus", "post", "it's here", "--to=a@b"}}));
  // Double quotes, an unclosed single quote and an empty line are turned down along with pipes,
  // variables and command lists, so the caller gets no partial word list.
  for (const char* line : {"ondrel x | cat", "ondrel $HOME", "cd /p && ondrel x", "ondrel 'open", "ondrel `id`",
                           "ondrel x; rm y", "ondrel \"a\"", ""})
    EXPECT_EQ(plain_command_words(line), std::nullopt) << line;
}

TEST(MissingProgram, ErrorTextsThatMeanNotInstalled) {
  EXPECT_TRUE(is_cli_missing_error("sh: 1: ondrel: Command not found"));
  EXPECT_TRUE(is_cli_missing_error("No such file or directory (os error 2)"));
  // A denied permission means that something was found, so it must not be reported as a missing
  // program.
  EXPECT_FALSE(is_cli_missing_error("permission denied"));
}

TEST(CappedRun, CapStderrKeepAndTimeLimit) {
  auto sh = [](const std::string& script) { return process::Command::argv("/bin/sh", {"-c", script}); };
  // The cap is inclusive: five bytes under a cap of five are returned whole.
  auto exact = run_capped(sh("printf 12345"), 10s, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text, "12345");
  EXPECT_TRUE(exact->ok);

  // One byte over: the child is killed although it would sleep on.
  auto start = std::chrono::steady_clock::now();
  // The time limit is 20 s and the sleep 30 s, so finishing in under 10 s can only come from the
  // cap.
  auto over = run_capped(sh("printf 123456; sleep 30"), 20s, 5);
  ASSERT_TRUE(over);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The first five bytes are not handed out either; the output is empty and the error text is
  // replaced by the limit message.
  EXPECT_EQ(over->stdout_text, "");
  EXPECT_FALSE(over->ok);
  EXPECT_EQ(over->stderr_text, "ondrel output exceeds the 5-byte limit and was not read");

  // The 200000 bytes are more than a default Linux pipe holds, so the script reaches its echo only
  // if stderr is drained past the part that is kept.
  auto err = run_capped(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done"), 10s, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->stderr_text.size(), kStderrKeep);
  EXPECT_EQ(err->stdout_text, "done\n");

  // A non-zero exit still gives a result with ok unset. A timeout and a program that cannot be
  // started, both below, give no result at all.
  auto failed = run_capped(sh("exit 3"), 10s, std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(run_capped(sh("sleep 5"), 200ms, std::nullopt), std::nullopt);
  EXPECT_EQ(run_capped(process::Command::argv("/nonexistent/ondrel"), 1s, std::nullopt), std::nullopt);
}

// ---------------------------------------------------------------- socket fixtures

// Listens on a socket in a private folder and answers each connection with
// `reply` (after reading the request head); keeps the last request.
class SocketFixture {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. With hang set, the request is read but never answered.
  explicit SocketFixture(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
    path = (dir / "daemon.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~SocketFixture() {
    // The flag is set before the shutdown wakes the blocked accept, so the loop sees it and ends.
    // The descriptor is closed only after the join, because the thread uses it until then.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string request() {
    // The serving thread writes this string, so the copy is made under the lock.
    std::lock_guard lk(mu_);
    return request_;
  }
  testing::Sandbox box;
  // A reference into box, which must therefore be declared first.
  const fs::path& dir = box.root;
  std::string path;

 private:
  void loop() {
    // Connections are served one after another on this thread, so a second client waits in the
    // backlog until the first is done.
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Reading stops at the blank line that ends the head. A body is not waited for, and a client
      // that closes early ends the loop with what has arrived.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the reply goes out, so a client that has its answer will find its own
        // request here.
        std::lock_guard lk(mu_);
        request_ = got;
      }
      if (hang_) {
        // Keeps the connection open without a word until the client closes it, which makes recv
        // return 0.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        size_t off = 0;
        while (off < reply_.size()) {
          // One send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a
          // client that hung up early, as with an oversized answer, into an error return instead
          // of a SIGPIPE that would end the test process.
          ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }
  std::string reply_;
  bool hang_;
  int fd_ = -1;
  // Written by the destroying thread and read by the serving one.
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
  // A valid length cuts the body at five bytes, while a missing or unreadable one means reading to
  // the end of the connection. Header names and the word chunked match in any case, a chunk
  // extension is ignored, and "+2" counts as 2 while a lone "+" does not. The length 67108865 is
  // one byte over 64 MiB and is refused although no body follows.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello", ""},
      {"HTTP/1.0 200 OK\r\nX: 1\r\n\r\nto the end", "to the end", ""},
      {"HTTP/1.1 404 Not Found\r\ncontent-length: nope\r\n\r\nread all", "read all", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-ENCODING: gzip, Chunked\r\n\r\n3;x=1\r\nabc\r\n+2\r\nde\r\n0\r\n\r\n", "abcde",
       ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", std::nullopt, "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", std::nullopt, "bad chunk size"},
      {"HTTP/1.1 OK 200\r\n\r\n", std::nullopt, "bad status line: HTTP/1.1 OK 200"},
      {"", std::nullopt, "bad status line: "},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt, "connection closed in headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", std::nullopt, "answer too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", std::nullopt, "the answer ended early"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each reply, since one fixture gives the same answer to each connection.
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
    // With no length header the body runs to the close, and exactly the ceiling must still pass.
    SocketFixture fx(head + std::string(kMaxAnswerBytes, 'a'));
    auto r = socket_http_request(fx.path, "GET", "/", std::nullopt, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kMaxAnswerBytes);
  }
  // 70 MiB without a declared length can only be refused while reading, not from the headers.
  SocketFixture fx(head + std::string(70u << 20, 'a'));
  auto r = socket_http_request(fx.path, "GET", "/", std::nullopt, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "answer too large");
}

TEST(SocketHttp, RequestBytesAndExtraHeaders) {
  SocketFixture fx("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  // An empty body is not the same as none: it still sends a content type and a length of 0. Extra
  // headers with an empty name, a colon in the name or a line break in the value are dropped, and
  // the remaining ones keep their order.
  auto r = socket_http_request(fx.path, "POST", "/v1/x?a=1", std::string(), 5s,
                               {{"x-one", "1"}, {"bad:name", "v"}, {"x-bad", "a\nb"}, {"", "v"}, {"x-two", "2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(fx.request(),
            "POST /v1/x?a=1 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nUser-Agent: "
            "ondrel-cloud-desktop\r\nConnection: close\r\nx-one: 1\r\nx-two: 2\r\nContent-Type: "
            "application/json\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(socket_http_request(fx.path, "GET", "/y", std::nullopt, 5s));
  // A second request on the same fixture replaces the stored one; without a body neither content
  // header may appear.
  EXPECT_EQ(fx.request().find("Content-"), std::string::npos);
}

TEST(SocketHttp, NothingListeningTimeOutAndUnsafeSockets) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  auto none = socket_http_request((root / "daemon.sock").string(), "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(none);
  // With nothing listening the error carries no text, which sets it apart from the failures below
  // that explain themselves.
  EXPECT_EQ(none.error().text, std::nullopt);

  SocketFixture hang("", true);
  auto slow = socket_http_request(hang.path, "GET", "/", std::nullopt, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text && !slow.error().text->empty());
  // A time limit of zero is a failure even though the fixture accepts connections.
  EXPECT_FALSE(socket_http_request(hang.path, "GET", "/", std::nullopt, 0s));

  SocketFixture ok("HTTP/1.1 200 OK\r\n\r\n");
  // Names the same working socket, so the refusal comes from the form of the path alone.
  auto relative = fs::relative(ok.path, fs::current_path()).string();
  auto r1 = socket_http_request(relative, "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text, "Ondrel's socket " + relative + " was not used: the path is not absolute.");
  // Opens the folder to all accounts while the socket itself stays unchanged; the folder's mode is
  // enough for a refusal.
  fs::permissions(ok.dir, fs::perms::all, fs::perm_options::replace);
  auto r2 = socket_http_request(ok.path, "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text, "Ondrel's socket " + ok.path + " was not used: other accounts can change its folder.");
  // This file lies in the other sandbox, whose folder was not opened up, so the check reached here
  // is the one on the file type.
  write_text(root / "file.sock", "x");
  auto r3 = socket_http_request((root / "file.sock").string(), "GET", "/", std::nullopt, 1s);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text, "Ondrel's socket " + (root / "file.sock").string() + " was not used: it is not a socket.");
}

TEST(SocketHttp, PercentEncoding) {
  EXPECT_EQ(percent_encode_query("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode_query("Az09-._~"), "Az09-._~");
  // Encoding goes byte by byte, so one accented letter of two UTF-8 bytes becomes two escapes.
  EXPECT_EQ(percent_encode_query("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_query(""), "");
}

// ---------------------------------------------------------------- routes

TEST(Routes, MatchingByKindAndMethod) {
  // The numeric method is skipped without failing the search, "post" matches POST and wins over
  // the later entry, and "GETS" shows that a mere prefix is no match for GET.
  Json caps = Json::parse(R"({"routes":[
    {"kind":"a","method":7,"path":"/none"},
    {"kind":"a","method":"post","path":"/first"},
    {"kind":"a","method":"POST","path":"/second"},
    {"kind":"a","method":"GETS","path":"/long"}]})");
  ASSERT_TRUE(find_route(caps, "a", "POST"));
  EXPECT_EQ((*find_route(caps, "a", "POST"))["path"], "/first");
  EXPECT_FALSE(find_route(caps, "a", "GET"));
  EXPECT_FALSE(find_route(caps, "b", "POST"));
  // A document without a routes list means no route, not an error.
  EXPECT_FALSE(find_route(Json::object(), "a", "POST"));
}

TEST(Routes, PathBuilding) {
  Json three = Json::parse(R"({"path":"/v1/x","params":["a","b","c",5]})");
  Json placeholder = Json::parse(R"({"path":"/v1/c/{id}/start"})");
  Json project = Json::parse(R"({"path":"/v1/p","params":["project_root","all"],"project":true})");
  struct Case {
    const Json* route;
    std::optional<std::string> id;
    Params params;
    std::optional<std::string> path;
  };
  // In the first case "--x" is dropped for its two dashes, "-y" stays, the empty c is sent as
  // "c=", and d is dropped because the route does not declare it. An id and an {id} placeholder
  // must come together or there is no path. For the project route an empty project_root gives no
  // path, while leaving it out is accepted.
  const Case cases[] = {
      {&three, std::nullopt, {{"a", "--x"}, {"b", "-y"}, {"c", ""}, {"d", "1"}}, "/v1/x?b=-y&c="},
      {&three, std::nullopt, {{"d", "1"}}, "/v1/x"},
      {&three, "id", {}, std::nullopt},
      {&placeholder, "a/b c", {}, "/v1/c/a%2Fb%20c/start"},
      {&placeholder, std::nullopt, {}, std::nullopt},
      {&project, std::nullopt, {{"project_root", ""}}, std::nullopt},
      {&project, std::nullopt, {{"project_root", "/p q"}}, "/v1/p?project_root=%2Fp%20q"},
      {&project, std::nullopt, {{"all", "true"}}, "/v1/p?all=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_path(*c.route, c.id, c.params), c.path) << json::dump(*c.route);
  // An unclosed brace and a path that is not a string both yield no path.
  EXPECT_EQ(route_path(Json::parse(R"({"path":"/v1/{id"})"), "x", {}), std::nullopt);
  EXPECT_EQ(route_path(Json::parse(R"({"path":5})"), std::nullopt, {}), std::nullopt);
}

TEST(Routes, AnswersErrorsAndExcerpts) {
  // Valid JSON without a contract is not taken as a service answer, even with status 200.
  EXPECT_EQ(parse_service_answer(200, R"({"ok":true})"), std::nullopt);
  auto a = parse_service_answer(409, " {\"contract\":\"local-read/1\"} ");
  ASSERT_TRUE(a);
  // The text is kept exactly as received, spaces included. The 409 only clears ok and does not
  // stop the parsing.
  EXPECT_EQ(a->text, " {\"contract\":\"local-read/1\"} ");
  EXPECT_FALSE(a->ok);
  EXPECT_TRUE(parse_service_answer(204, R"({"contract":"local-read/1"})")->ok);

  auto err = [](const char* answer) { return parse_service_error(Json::parse(answer), "Nothing was sent."); };
  // A code that is not a string becomes "refused", the missing message becomes the fallback text,
  // and the capitalised field name is left out.
  EXPECT_EQ(err(R"({"error":{"code":5,"field":"Name"}})"),
            Json::parse(R"({"ok":false,"code":"refused","error":"Nothing was sent."})"));
  EXPECT_EQ(err(R"({"error":{"code":"bad","message":"no","field":"team_name"}})"),
            Json::parse(R"({"ok":false,"code":"bad","error":"no","field":"team_name"})"));
  // A field name of 65 characters is left out although each letter is allowed.
  EXPECT_EQ(err(("{\"error\":{\"field\":\"" + std::string(65, 'a') + "\"}}").c_str()).contains("field"), false);
  // The member value contains a space and is dropped, while the level and the action pass into the
  // policy object.
  EXPECT_EQ(err(R"({"error":{"code":"policy_denied","member":"a b","level":"l2","action":"chat.post"}})"),
            Json::parse(R"({"ok":false,"code":"policy_denied","error":"Nothing was sent.",
                            "policy":{"level":"l2","action":"chat.post"}})"));
  // With this code the policy object is present even when it has nothing to hold.
  EXPECT_EQ(err(R"({"error":{"code":"policy_denied"}})")["policy"], Json::object());
  EXPECT_EQ(err(R"({"error":"text"})")["code"], "refused");

  std::string longer, joined;
  // Forty words of four characters with 39 spaces make 199 characters, enough to be cut at 160.
  // The accented letter takes two bytes, so a cut by bytes would land elsewhere.
  for (int i = 0; i < 40; ++i) {
    longer += "w\u00e9rd\n\t  ";
    joined += (i ? " " : "") + std::string("w\u00e9rd");
  }
  // 160 characters (not bytes), then the ellipsis.
  std::string expected;
  size_t chars = 0;
  for (size_t i = 0; chars < 160; ++chars) {
    // The call below moves i past one whole character, so the piece from at to i never splits one.
    size_t at = i;
    text::next_code_point(joined, i);
    expected += joined.substr(at, i - at);
  }
  EXPECT_EQ(answer_excerpt(longer), expected + "\u2026");
  // A short text only has its whitespace collapsed and its ends trimmed; no ellipsis is added.
  EXPECT_EQ(answer_excerpt(" a  b\n"), "a b");
}

// ---------------------------------------------------------------- connection rules

TEST(ServiceRules, LifetimesGateDocumentAndAnnouncement) {
  // The limits are inclusive: an entry turns stale at exactly 30 s, or at 120 s with the flag set,
  // and not a millisecond earlier.
  EXPECT_FALSE(service_entry_stale(false, 29999ms));
  EXPECT_TRUE(service_entry_stale(false, 30s));
  EXPECT_FALSE(service_entry_stale(true, 119999ms));
  EXPECT_TRUE(service_entry_stale(true, 120s));
  auto now = std::chrono::steady_clock::now();
  // With no earlier start there is nothing to wait for; otherwise a new one is allowed from 300 s
  // on.
  EXPECT_TRUE(start_allowed(std::nullopt, now));
  EXPECT_FALSE(start_allowed(now - 299s, now));
  EXPECT_TRUE(start_allowed(now - 300s, now));

  // Unknown keys are tolerated, but the status must be exactly 200, the kind must match and routes
  // must be an array.
  EXPECT_TRUE(accept_capabilities(200, R"({"kind":"capabilities","routes":[],"x":1})"));
  EXPECT_FALSE(accept_capabilities(201, R"({"kind":"capabilities","routes":[]})"));
  EXPECT_FALSE(accept_capabilities(200, R"({"kind":"other","routes":[]})"));
  EXPECT_FALSE(accept_capabilities(200, R"({"kind":"capabilities","routes":{}})"));
  EXPECT_FALSE(accept_capabilities(200, "not json"));

  auto a = parse_socket_announcement("starting\n{\"kind\":\"service.socket\",\"socket\":\"/s\",\"listening\":true}\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->socket, "/s");
  EXPECT_TRUE(a->listening);
  // The string "yes" is not a boolean: the announcement is still accepted, but listening stays
  // false.
  EXPECT_FALSE(parse_socket_announcement(R"({"kind":"service.socket","socket":"/s","listening":"yes"})")->listening);
  // The object of another kind comes first and settles the matter; the valid announcement after it
  // is not considered.
  EXPECT_FALSE(parse_socket_announcement(
      "{\"kind\":\"other\"}\n{\"kind\":\"service.socket\",\"socket\":\"/s\",\"listening\":true}\n"));
  EXPECT_FALSE(parse_socket_announcement("no json at all\n"));
}

}  // namespace
}  // namespace ondrel
