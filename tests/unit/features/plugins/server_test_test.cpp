// Testing MCP servers: the scripted stdio and HTTP servers in tests/plugins
// cover the faults, the reference server from the npm registry (installed by
// scripts/setup.sh in tests/mcp) is the real peer over all three transports.
#include "features/plugins/server_test.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "features/plugins/http_test.hpp"
#include "features/plugins/stdio_test.hpp"
#include "features/plugins/test_children.hpp"
#include "features/plugins/test_exchange.hpp"
#include "features/plugins/trust.hpp"
#include "plugins_home.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::plugins {
namespace {

namespace fs = std::filesystem;
using testing::PluginsHome;

const std::string kScripts = std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/plugins/";
const std::string kEverything = std::string(ONDREL_TEST_SOURCE_DIR) +
                                "/tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const VarMap kVars{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/nonexistent"}};

ServerRecord stdio_server(std::vector<std::string> args, Pairs env = {}) {
  ServerRecord r{.agent = "claude", .scope = "user", .name = "scripted"};
  r.spec.transport = "stdio";
  r.spec.command = "/usr/bin/python3";
  r.spec.args = std::move(args);
  r.spec.env = std::move(env);
  return r;
}

ServerRecord http_server(std::string transport, std::string url, Pairs headers = {}) {
  ServerRecord r{.agent = "claude", .scope = "user", .name = "web"};
  r.spec.transport = std::move(transport);
  r.spec.url = std::move(url);
  r.spec.headers = std::move(headers);
  return r;
}

TEST(ServerTest, ReferencesAreFilledAsDefinitionsWriteThem) {
  const VarMap vars{{"A", "1"}, {"EMPTY", ""}, {"B_2", "two"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"$A-${B_2}", "1-two"}, {"${MISSING:-d}/${EMPTY:-e}", "d/e"},
      {"x$MISSING.y", "x.y"}, {"$1 and $ and $", "$1 and $ and $"},
      {"${A", "${A"},         {"${A:-x}${}", "1"},
      {"$A$A", "11"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_references(c.text, vars), c.want) << c.text;
}

TEST(ServerTest, PagesAreCountedAndEndlessCursorsStop) {
  int calls = 0;
  auto endless = [&](const Json& req, uint64_t id) -> std::expected<Json, std::string> {
    ++calls;
    EXPECT_EQ(req["id"], id);
    if (id > 2) {
      EXPECT_EQ(req["params"]["cursor"], "c" + std::to_string(id - 1));
    }
    Json tool{{"name", "t" + std::to_string(id)}};
    Json result{{"tools", Json::array({tool})}, {"nextCursor", "c" + std::to_string(id)}};
    return Json{{"id", id}, {"result", result}};
  };
  auto names = list_tool_names(endless);
  ASSERT_TRUE(names);
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(names->size(), 20u);
  auto failing = [](const Json&, uint64_t id) -> std::expected<Json, std::string> {
    return Json{{"id", id}, {"error", {{"code", 1}}}};
  };
  EXPECT_EQ(list_tool_names(failing).error(), "tools/list: {\"code\":1}");
}

// A result answers as tests.json keeps it, the server's own values as sent.
TEST(ServerTest, ResultsAnswerAsKept) {
  const auto start = TestClock::now();
  const std::optional<Json> infos[] = {std::nullopt, Json(nullptr), Json{{"name", 7}, {"extra", true}},
                                       Json{{"version", "1.2"}, {"name", "s"}}};
  const TestOutcome outcomes[] = {std::vector<std::string>{"a", "b"}, std::unexpected(std::string("no answer"))};
  for (const auto& info : infos)
    for (const auto& outcome : outcomes) {
      Json kept = build_test_result(start, info, outcome);
      auto read = read_record<McpTestResult>(kept);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(record_text(*read), kept.dump());
    }
}

TEST(ServerTest, StdioServersAnswerThroughTheirNoise) {
  Json r = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "noise"}), "/", kVars);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["tools"], 75);
  EXPECT_EQ(r["names"].size(), 60u);
  EXPECT_EQ(r["names"][0], "tool0");
  EXPECT_EQ(r["server"], (Json{{"name", "scripted"}, {"version", "1.2"}}));
  EXPECT_EQ(r["error"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "tools", "names", "server", "error", "ms", "at"}));

  // A log line and a quiet start are waited through.
  Json slow = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "slowstart"}), "/", kVars);
  ASSERT_TRUE(slow["ok"]) << slow.dump();
  EXPECT_EQ(slow["server"], (Json{{"name", "scripted"}, {"version", "1.2"}}));
  EXPECT_GE(slow["ms"].get<int64_t>(), 8'000);
}

TEST(ServerTest, StdioFailuresSayWhatHappened) {
  Json ended = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "exit"}), "/", kVars);
  EXPECT_FALSE(ended["ok"]);
  EXPECT_EQ(ended["server"], nullptr);
  const std::string said = ended["error"];
  EXPECT_TRUE(said.starts_with("The server ended.") || said.starts_with("The server closed its input.")) << said;
  EXPECT_TRUE(said.ends_with(" It said: third \u00b7 fourth \u00b7 fifth")) << said;

  Json init = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "initerror"}), "/", kVars);
  EXPECT_EQ(init["error"], "initialize: boom");

  // A program that only prints text gets the whole time limit.
  Json web = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "web"}), "/", kVars);
  EXPECT_EQ(web["error"], "No answer within 30 s.");
  EXPECT_GE(web["ms"].get<int64_t>(), 30'000);

  // A process of another session holding standard error open does not hold
  // up the answer.
  testing::Sandbox box;
  Json held = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "heldtail", box.path("held").string()}), "/",
                             kVars);
  ::kill(std::stoi(box.read("held")), SIGKILL);
  EXPECT_EQ(held["error"], "The server ended. It said: boom");
  EXPECT_LT(held["ms"].get<int64_t>(), 900);

  ServerRecord missing = stdio_server({});
  missing.spec.command = "no-such-server-${A:-x}";
  EXPECT_EQ(run_stdio_test(missing, "/", kVars)["error"], "no-such-server-x was not found on the login PATH.");
}

TEST(ServerTest, TheServersEnvironmentIsItsDefinitionOverTheLoginOne) {
  VarMap vars = kVars;
  vars["A"] = "login-a";
  vars["B"] = "login-b";
  Json r = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "env"}, {{"B", "own-${A}"}, {"HOME", "/h"}}), "/",
                          vars);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["names"], (Json{"login-a", "own-login-a", "/h"}));
}

TEST(ServerTest, TheServersProcessGroupEndsWithTheTest) {
  testing::Sandbox box;
  const fs::path pid_file = box.path("grandchild");
  Json r = run_stdio_test(stdio_server({kScripts + "scripted_mcp.py", "grandchild", pid_file.string()}), "/", kVars);
  ASSERT_TRUE(r["ok"]) << r.dump();
  pid_t pid = std::stoi(box.read("grandchild"));
  // Gone, or at most a zombie its parent's end left to init.
  ondrel::testing::eventually(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(stat, s);
        return s.find(") Z") != std::string::npos;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  EXPECT_TRUE(s.empty() || s.find(") Z") != std::string::npos) << s;
}

TEST(ServerTest, LongLinesAreCutAndTheNextArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto lines = spawn_stdout_reader(UniqueFd(fds[0]));
  std::thread writer([fd = fds[1]] {
    std::string big(2'000'000, 'x');
    big += "\nnext\r\n\xff\n";
    size_t done = 0;
    while (done < big.size()) done += static_cast<size_t>(::write(fd, big.data() + done, big.size() - done));
    ::close(fd);
  });
  EXPECT_EQ(lines.recv()->size(), kStdoutLineLimit);
  EXPECT_EQ(*lines.recv(), "next\r");
  EXPECT_EQ(*lines.recv(), "\ufffd");
  EXPECT_FALSE(lines.recv());
  writer.join();
}

TEST(ServerTest, TheStderrTailKeepsTrimmedLinesOfAtMost300Characters) {
  std::string long_line;
  for (int i = 0; i < 500; ++i) long_line += "\u00e9";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = std::make_shared<StderrTail>();
  spawn_stderr_tail(UniqueFd(fds[0]), tail);
  const std::string text = "\t" + long_line + "  \n \t \n\n  kept  \r\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const std::vector<std::string> want{long_line.substr(0, 600), "kept"};
  EXPECT_TRUE(testing::eventually([&] { return tail->copy() == want; }, std::chrono::seconds(2),
                                  std::chrono::milliseconds(10)));
  EXPECT_EQ(tail->copy(), want);
}

// ---------------------------------------------------------------- HTTP and SSE

struct HttpFixture : ::testing::Test {
  testing::Sandbox box;
  fs::path log = box.path("requests.log");
  process::Child server;
  int port = 0;
  void SetUp() override {
    auto started = process::spawn(process::Command::argv("/usr/bin/python3", {kScripts + "http_mcp.py", log.string()}),
                                  process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    ASSERT_TRUE(started);
    server = std::move(*started);
    std::string line;
    char c;
    while (::read(server.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    port = std::stoi(line);
  }
  void TearDown() override {
    server.kill_group(SIGKILL);
    server.wait();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  Json http(const std::string& path) { return probe(http_server("http", url(path))); }
  static Json probe(const ServerRecord& record) {
    return record.spec.transport == "sse" ? probe_sse_server(record, kVars) : run_http_test(record, kVars);
  }
};

TEST_F(HttpFixture, AnswersInJsonAndEventsWithTheSessionCarried) {
  for (const char* path : {"/json", "/events", "/continue"}) {
    Json r = http(path);
    EXPECT_TRUE(r["ok"]) << path << " " << r.dump();
    EXPECT_EQ(r["names"], (Json{"alpha", "beta"})) << path;
    EXPECT_EQ(r["server"]["name"], "http-scripted") << path;
  }
  for (const auto& req : requests()) {
    EXPECT_EQ(req["headers"]["mcp-protocol-version"], "2025-06-18");
    EXPECT_EQ(req["headers"]["accept"], "application/json, text/event-stream");
  }
}

TEST_F(HttpFixture, FailedAnswersHaveTheirSentences) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/status/401", "The server refused the sign-in (HTTP 401)."},
      {"/status/403", "The server refused the sign-in (HTTP 403)."},
      {"/status/404", "Nothing answers at this address (HTTP 404)."},
      {"/status/405", "The address does not take MCP requests (HTTP 405)."},
      {"/status/402", "The server answered HTTP 402."},
      {"/headers", "The server sent too many headers."},
      {"/repeat", "The server sent too many headers."},
  };
  for (const auto& c : cases) EXPECT_EQ(http(c.path)["error"], c.error) << c.path;
  // An answer of exactly 4 MiB is read; one byte more is refused.
  const auto deadline = TestClock::now() + kHttpTestLimit;
  EXPECT_TRUE(http_exchange(url("/big/4194304"), {}, std::nullopt, initialize_request(), true, 1, deadline));
  EXPECT_EQ(http_exchange(url("/big/4194305"), {}, std::nullopt, initialize_request(), true, 1, deadline).error(),
            "The server's answer is larger than 4 MB.");
  // Nothing listens: curl's own sentence without its prefix.
  auto refused = http_exchange("http://127.0.0.1:1/", {}, std::nullopt, initialize_request(), true, 1, deadline);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().starts_with("curl: ")) << refused.error();
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
}

TEST_F(HttpFixture, HeaderValuesReachTheServerUnchangedOrAreRefused) {
  const std::string odd = R"(a "quoted" \ value	with tab)";
  Json r = probe(http_server("http", url("/json"), {{"X-Odd", odd}}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(requests().front()["headers"]["x-odd"], odd);
  EXPECT_EQ(probe(http_server("http", url("/json"), {{"X-Bad", "a\nb"}}))["error"],
            "The header X-Bad does not fit on one line.");
  EXPECT_EQ(probe(http_server("http", "https://:443/x"))["error"],
            "With its references filled in, the address is not an http:// or https:// address.");
}

TEST_F(HttpFixture, SseEndpointsResolveAndAnotherOriginGetsNothing) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  for (const char* ep : {"/post", "post", "//127.0.0.1:PORT/post", "http://127.0.0.1:PORT/post"}) {
    Json r = probe(http_server("sse", url("/sse?ep=") + ep));
    EXPECT_TRUE(r["ok"]) << ep << " " << r.dump();
    EXPECT_EQ(r["names"], (Json{"alpha", "beta"})) << ep;
  }
  auto before = requests().size();
  Json away = probe(http_server("sse", url("/sse?ep=http://localhost:PORT/post")));
  EXPECT_EQ(away["error"], "The server named another address to post to (http://localhost:" + std::to_string(port) +
                               "/post); the test stopped and sent nothing there.");
  auto after = requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["method"], "GET");
}

TEST(ServerTest, EndpointsAndOrigins) {
  struct Case {
    const char* stream;
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://host/mcp/sse", "/messages?session=1", "https://host/messages?session=1"},
      {"https://host/mcp/sse", "messages?session=1", "https://host/mcp/messages?session=1"},
      {"https://host", "messages", "https://host/messages"},
      {"https://host/sse", "//host/m", "https://host/m"},
      {"https://host/sse?x=/a", "m", "https://host/m"},
      {"https://host/sse", "HTTP+x://other/m", "HTTP+x://other/m"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_endpoint(c.stream, c.endpoint), c.want) << c.endpoint;
  auto same = [](const char* a, const char* b) {
    auto x = url_origin(a), y = url_origin(b);
    return x && y && *x == *y;
  };
  EXPECT_TRUE(same("https://HOST/sse", "https://host:443/m"));
  EXPECT_TRUE(same("https://host/sse", "https://user@host./m"));
  EXPECT_TRUE(same("http://[::1]:8080/a", "http://[::1]:8080"));
  EXPECT_FALSE(same("https://host/sse", "http://host/m"));
  EXPECT_FALSE(same("https://host/sse", "https://host:8443/m"));
  EXPECT_TRUE(same("http://./sse", "http://../m"));
  EXPECT_FALSE(url_origin("http://:80/m"));
  EXPECT_FALSE(url_origin("https://host:44x/m"));
  EXPECT_FALSE(url_origin("https://a@b@host/m"));
  EXPECT_FALSE(url_origin("ftp://host/m"));
}

TEST(ServerTest, CurlGetsItsRequestQuoted) {
  EXPECT_EQ(curl_config_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  const std::string config = curl_config("http://h/x", "POST", {{"A", "1"}}, "{}", 0);
  EXPECT_EQ(config,
            "url = \"http://h/x\"\nrequest = POST\nproto = \"=http,https\"\nproto-redir = \"=http,https\"\n"
            "silent\nshow-error\nno-buffer\ninclude\nmax-time = 1\nheader = \"A: 1\"\ndata-raw = \"{}\"\n");
}

// ---------------------------------------------------------------- the command: trust and records

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port within 20 s (a
// server may say it started before it listens).
bool listening_soon(int port) {
  return ondrel::testing::eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
}

TEST(ServerTestCommand, ARepositoryServerRunsOnlyOnceApprovedAsItIsNow) {
  PluginsHome h;
  h.add_project();
  auto mcp = [&](const std::string& mode) {
    h.write("home/proj/.mcp.json", R"({"mcpServers": {"repo": {"command": "/usr/bin/python3", "args": [")" + kScripts +
                                       "scripted_mcp.py\", \"" + mode +
                                       "\"], \"env\": {\"REPO_TOKEN\": \"s3cret-value\"}}}}");
  };
  mcp("noise");
  auto test = [&](std::optional<std::string> approve) {
    auto a = probe_mcp_server(h.paths(), h.project, "claude", "project", "repo", approve);
    return a ? std::expected<Json, Failure>(write_record(*a)) : std::unexpected(a.error());
  };
  auto asked = test(std::nullopt);
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_TRUE(asked->contains("confirm")) << asked->dump();
  const Json& q = (*asked)["confirm"];
  EXPECT_EQ(q["from"], "project");
  EXPECT_EQ(q["program"], "/usr/bin/python3");
  EXPECT_EQ(q["project"], "~/proj");
  // The question names the variables it would set, never their values.
  EXPECT_EQ(q["env"], Json::array({"REPO_TOKEN"}));
  EXPECT_EQ(asked->dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.data / "plugins" / "tests.json"));
  const std::string hash = q["hash"];
  EXPECT_EQ(hash.size(), 64u);

  auto ran = test(hash);
  ASSERT_TRUE(ran && (*ran)["ok"]) << (ran ? ran->dump() : ran.error());
  auto again = test(std::nullopt);  // trusted now
  ASSERT_TRUE(again && again->contains("ok"));
  auto tests = Json::parse(h.read("data/plugins/tests.json"));
  EXPECT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["result"].dump(), again->dump());

  // A result that cannot be kept fails the test with the writer's sentence.
  fs::remove(h.data / "plugins" / "tests.json");
  fs::create_directories(h.data / "plugins" / "tests.json" / "in-the-way");
  auto unkept = test(std::nullopt);
  ASSERT_FALSE(unkept) << unkept->dump();
  EXPECT_FALSE(unkept.error().sentence.empty());
  fs::remove_all(h.data / "plugins" / "tests.json");

  mcp("env");  // edited: asked again; an approval of the old definition is refused
  auto changed = test(std::nullopt);
  ASSERT_TRUE(changed && changed->contains("confirm"));
  EXPECT_NE((*changed)["confirm"]["hash"], hash);
  EXPECT_EQ(test(hash).error().sentence,
            "The server's definition changed since you looked; test it again to see what it runs now.");
}

TEST(ServerTestCommand, RefusalsAreSentences) {
  PluginsHome h;
  EXPECT_EQ(probe_mcp_server(h.paths(), std::nullopt, "claude", "project", "x", std::nullopt).error().sentence,
            "Pick a project for a project server.");
  EXPECT_EQ(probe_mcp_server(h.paths(), h.project, "claude", "project", "x", std::nullopt).error().sentence,
            "~/proj is not one of your projects; add it as a project first.");
  EXPECT_EQ(probe_mcp_server(h.paths(), std::nullopt, "claude", "user", "gone", std::nullopt).error().sentence,
            "gone is not configured any more.");
}

TEST(ServerTestCommand, TheReferenceServerAnswersOverEveryTransport) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "scripts/setup.sh installs the reference server";
  auto node = find_test_program("node", kVars, "/");
  ASSERT_TRUE(node);
  ServerRecord stdio = stdio_server({kEverything, "stdio"});
  stdio.spec.command = *node;
  Json r = run_stdio_test(stdio, "/", kVars);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_GT(r["tools"].get<int>(), 3);
  const int tools = r["tools"];

  for (const char* transport : {"streamableHttp", "sse"}) {
    const int port = free_port();
    process::Command cmd = process::Command::argv(*node, {kEverything, transport});
    cmd.env("PORT", std::to_string(port));
    auto server = process::spawn(cmd, process::Stdio::Null, process::Stdio::Null, process::Stdio::Pipe);
    ASSERT_TRUE(server);
    std::string line;
    char c;
    while (::read(server->stderr_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(listening_soon(port)) << transport << " server did not listen: " << line;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Json got = std::string(transport) == "sse" ? probe_sse_server(http_server("sse", base + "/sse"), kVars)
                                               : HttpFixture::probe(http_server("http", base + "/mcp"));
    EXPECT_TRUE(got["ok"]) << transport << " " << got.dump();
    EXPECT_EQ(got["tools"], tools) << transport;
    server->kill_group(SIGKILL);
    server->wait();
  }
}

}  // namespace
}  // namespace ondrel::plugins
