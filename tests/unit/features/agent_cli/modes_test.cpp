/*
 * Runs the bridge (mcp_mode_run) and the command line (agent_cli_main) inside the test process,
 * with temporary files as their streams, and checks what they print and the exit codes they give.
 * RunningApp starts a real receiver and writes its port and key into the endpoint file of its own
 * sandbox; run_mcp and run_cli get that sandbox's root as data folder and so reach the receiver. A
 * Sandbox without such a file plays the closed application, and EndlessAnswer takes the receiver's
 * place where an answer has to be too large.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "features/agent_cli/agent_cli.hpp"
#include "features/agent_cli/local_client.hpp"
#include "features/agent_cli/mcp_mode.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/queen/endpoint.hpp"
#include "support/queen_page.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// The receiver is started with this key and the endpoint file carries the same one, so a request
// that uses the file matches what the receiver expects.
const std::string kAgent(32, 'b');

// A running application's endpoint in a data folder of its own.
struct RunningApp {
  // Port 0 lets the system pick a free port, so the endpoint file can be written only after the
  // start, from the port the receiver reports.
  RunningApp() {
    HookReceiver::Options o{.port = 0};
    // The callback keeps `this` and uses app and options, so the receiver has to be stopped before
    // those members go; the destructor does that first.
    o.mcp = [this](std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, options); };
    receiver = *HookReceiver::start(app, kAgent, std::string(32, 'a'), std::move(o));
    EXPECT_TRUE(write_agent_endpoint(box.root, receiver->port(), kAgent));
    // A second value in the reply makes the tool call a failed one. cloud_status succeeds,
    // cloud_docs fails, and the other tools send their arguments back so that a test can see what
    // arrived.
    app.answer = [](const Json& p) -> std::optional<PageReply> {
      if (p["tool"] == "cloud_status") return PageReply{Json("done"), std::nullopt};
      if (p["tool"] == "cloud_docs") return PageReply{Json("no docs here"), std::string("no docs here")};
      return PageReply{Json{{"args", p["args"]}}, std::nullopt};
    };
  }
  ~RunningApp() {
    if (receiver) receiver->stop();
  }
  // The reset keeps the destructor from stopping the receiver a second time. The endpoint file
  // stays in the sandbox and now names a port with no receiver behind it.
  void stop() {
    receiver->stop();
    receiver.reset();
  }
  Sandbox box;
  McpEndpointOptions options;
  AnsweringApp app;
  std::shared_ptr<HookReceiver> receiver;
};

// A stream that holds `text`, read from the start.
std::FILE* input(std::string_view text) {
  std::FILE* f = std::tmpfile();
  // A default string_view has a null data pointer, which must not be handed to fwrite.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// Closes the stream after reading it, so each stream can be read this way once and the callers do
// not close it themselves. The rewind is needed because the writer left the position at the end.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    // Without a final newline, nl is npos and substr cuts the huge count to what is left. "a\nb"
    // and "a\nb\n" both give two entries; an empty line in the middle gives an empty entry.
    out.push_back(s.substr(at, nl - at));
    at = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

std::string run_mcp(const std::filesystem::path& data, std::string_view in_text,
                    const std::vector<std::string>& args = {}) {
  std::FILE* in = input(in_text);
  std::FILE* out = std::tmpfile();
  // The bridge ends with 0 when its input ends, also when each request in it was answered with an
  // error, so this holds for the closed application too.
  EXPECT_EQ(mcp_mode_run(args, data, in, out), 0);
  std::fclose(in);
  return contents(out);
}

struct CliRun {
  int code;
  std::string out, err;
};

CliRun run_cli(const std::filesystem::path& data, std::vector<std::string> args, std::string_view stdin_text = {}) {
  CliStreams io{input(stdin_text), std::tmpfile(), std::tmpfile()};
  int code = agent_cli_main(args, data, io);
  // Only the input is closed here; contents() closes the other two.
  std::fclose(io.in);
  return {code, contents(io.out), contents(io.err)};
}

// A listener on the loopback port that takes one request, answers "200"
// and then sends blanks without end. It gives up at twice the answer limit,
// so a bridge that reads on fails its test instead of filling its memory;
// `sent` is what the bridge took and what the kernel held between them.
struct EndlessAnswer {
  EndlessAnswer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    // The address was bound with port 0, so the port the kernel chose has to be read back before a
    // test can write it into the endpoint file.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known. It serves a single
    // connection and then ends.
    worker = std::thread([this] {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string blanks(65536, ' ');
      // The head names no Content-Length, so the body ends only when the connection closes, and
      // the reader must stop by its own limit.
      std::string_view next = "HTTP/1.1 200 OK\r\n\r\n";
      while (sent < 2 * kMaxLocalAnswer) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(c, next.data(), next.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the bridge hung up
        sent += static_cast<size_t>(n);
        // A send may take only part of the data, so the view moves on by what was taken and is
        // filled with blanks again once it is used up: first the head, then blanks each time.
        next.remove_prefix(static_cast<size_t>(n));
        if (next.empty()) next = blanks;
      }
      ::close(c);
    });
  }
  // The shutdown wakes a worker still blocked in accept4, so the join returns even when no client
  // ever connected. The descriptor is closed only after the join, while no thread uses it.
  ~EndlessAnswer() {
    ::shutdown(listener, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    ::close(listener);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  // Written by the worker without a lock, so it may be read only after the worker has been joined.
  size_t sent = 0;
  std::thread worker;
};

}  // namespace

TEST(McpMode, ForwardsEachLineAndPrintsOneAnswerPerRequest) {
  RunningApp app;
  // Five lines go in and three answers come out: the notification and the blank line print
  // nothing, and a line may end in CRLF.
  std::string out = run_mcp(app.box.root,
                            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\r\n"
                            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                            "   \n"
                            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
                            "not json\n");
  auto lines = lines_of(out);
  // The line that is not JSON is answered here, with no id to carry back.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(json::parse(lines[0])->at("id"), 1);
  EXPECT_EQ(json::parse(lines[1])->at("result").at("tools").size(), 40u);
  EXPECT_EQ(json::parse(lines[2])->at("id"), nullptr);
  EXPECT_EQ(json::parse(lines[2])->at("error").at("code"), -32700);
}

TEST(McpMode, ReadsOnAfterALineItCannotRead) {
  RunningApp app;
  // Apart from its 100,000 nested arrays this line is well-formed, so the depth alone is what gets
  // it refused. Its id 7 is still found, although the line as a whole is not accepted.
  const std::string deep = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\",\"params\":" +
                           std::string(100'000, '[') + std::string(100'000, ']') + "}\n";
  std::string out = run_mcp(app.box.root, "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"x\":\"\xff\xfe\"}\n" +
                                              deep +
                                              "{\"jsonrpc\":\"2.0\",\"id\":\x80\n"
                                              "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n");
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  // Not UTF-8, nested too deep, both at once: each answered with its id
  // when it has one, and the next line is served.
  const Json ids[] = {5, 7, nullptr};
  for (int i = 0; i < 3; ++i) {
    Json error = *json::parse(lines[i]);
    EXPECT_EQ(error["id"], ids[i]) << lines[i];
    EXPECT_EQ(error["error"]["code"], -32700) << lines[i];
  }
  EXPECT_EQ(json::dump(*json::parse(lines[3])), R"({"jsonrpc":"2.0","id":8,"result":{}})");
}

TEST(McpMode, AnswersEveryRequestItselfWhenTheAppIsClosed) {
  Sandbox none;
  const std::string not_running = "Ondrel Code is not running. Open it, then try again.";
  // Having an id decides whether a line is answered, not the id's value: the explicit null gets an
  // answer, the notification without an id gets none.
  std::string out = run_mcp(none.root,
                            "{\"id\":\"a\",\"method\":\"ping\"}\n{\"method\":\"notifications/initialized\"}\n"
                            "{\"id\":null,\"method\":\"ping\"}\n");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":")" + not_running + "\"}}\n" +
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")" + not_running + "\"}}\n");

  // An application that has ended leaves its endpoint file behind.
  RunningApp app;
  app.stop();
  EXPECT_NE(run_mcp(app.box.root, "{\"id\":1,\"method\":\"ping\"}\n").find(not_running), std::string::npos);

  // The url names a fixed port, so the expected sentence presumes that nothing on the test machine
  // answers there.
  write_text(none.root / "cfg.json", R"({"mcpServers":{"cloud":{"url":"http://localhost:47731/agent/x"}}})");
  EXPECT_NE(run_mcp(none.root, "{\"id\":1,\"method\":\"ping\"}\n", {"--config", (none.root / "cfg.json").string()})
                .find(not_running),
            std::string::npos);
}

TEST(McpMode, ALineBeyondTheAppsBodyLimitIsSentAndItsRefusalAnswered) {
  RunningApp app;
  // The padding alone is as long as the limit, so the JSON around it takes the line over.
  std::string big =
      "{\"jsonrpc\":\"2.0\",\"id\":41,\"method\":\"tools/call\",\"params\":{\"name\":\"cloud_status\","
      "\"arguments\":{\"pad\":\"" +
      std::string(kMcpMaxBody, 'x') + "\"}}}\n";
  std::string out = run_mcp(app.box.root, big + "{\"id\":42,\"method\":\"ping\"}\n");
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The bridge has no limit of its own: what comes back is the app's
  // refusal, under the request's id.
  Json first = *json::parse(lines[0]);
  EXPECT_EQ(first["id"], 41);
  EXPECT_EQ(first["error"]["code"], -32000);
  EXPECT_EQ(first["error"]["message"], "the app answered HTTP 400");
  EXPECT_EQ(json::parse(lines[1])->at("id"), 42);
  // No event means that the refused call never got as far as the page, though cloud_status would
  // have answered it.
  EXPECT_TRUE(events_named(app.app, "queen-tool").empty());
  // An option without a value counts as not given; of two, the first wins, and words before it are
  // passed over.
  EXPECT_EQ(mcp_config_argument({"--config"}), std::nullopt);
  EXPECT_EQ(mcp_config_argument({"x", "--config", "a", "--config", "b"}), std::filesystem::path("a"));
}

TEST(McpMode, AnAnswerBeyondTheLimitIsAnErrorForItsRequest) {
  Sandbox box;
  EndlessAnswer app;
  ASSERT_TRUE(write_agent_endpoint(box.root, app.port, kAgent));
  std::string out = run_mcp(box.root, "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/list\"}\n");
  // Makes the worker's last write to `sent` visible here. The destructor then finds the thread no
  // longer joinable and skips its own join.
  app.worker.join();
  EXPECT_EQ(out,
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"the app's answer is larger than 64 MiB"}})"
            "\n");
  // The bridge hung up at the limit, not when the listener gave up (what
  // it was sent beyond the limit is what the sockets' buffers held).
  EXPECT_GT(app.sent, kMaxLocalAnswer);
  EXPECT_LT(app.sent, 2 * kMaxLocalAnswer);
}

TEST(AgentCli, ListsAndCallsToolsWithTheirExitCodes) {
  RunningApp app;
  auto list = run_cli(app.box.root, {"tools"});
  EXPECT_EQ(list.code, 0) << list.err;
  auto lines = lines_of(list.out);
  ASSERT_EQ(lines.size(), 40u);
  // Each line is the tool's name, a tab and who may use it.
  EXPECT_EQ(lines[0], "cloud_overview\tevery agent");
  EXPECT_EQ(lines[3], "cloud_start_session\tOrchestrator, workers and Lead");
  auto as_json = run_cli(app.box.root, {"tools", "--json"});
  EXPECT_EQ(json::parse(as_json.out)->at("tools").size(), 40u);

  auto done = run_cli(app.box.root, {"call", "cloud_status"});
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.out, "done\n");
  // A failed tool gives exit code 1 and its text on the error stream, with nothing on standard
  // output. With --json the result goes to standard output instead, marked isError, and the code
  // stays 1.
  auto failed = run_cli(app.box.root, {"call", "cloud_docs", "{}"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "no docs here\n");
  EXPECT_EQ(failed.out, "");
  auto failed_json = run_cli(app.box.root, {"call", "cloud_docs", "{}", "--json"});
  EXPECT_EQ(failed_json.code, 1);
  EXPECT_EQ(json::parse(failed_json.out)->at("isError"), true);
  auto refused = run_cli(app.box.root, {"call", "cloud_folder"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("cloud_folder is a Rovur tool")) << refused.err;

  // "-" takes the arguments from standard input, where blanks around the object do no harm.
  auto from_stdin = run_cli(app.box.root, {"call", "cloud_overview", "-"}, R"( {"detail": true} )");
  EXPECT_EQ(from_stdin.code, 0);
  EXPECT_EQ(json::parse(from_stdin.out)->at("args").at("detail"), true);
  // The 8 is the wrapping: {"p":" has six characters and "} has two, so the text is exactly at the
  // limit and must pass.
  std::string exact = "{\"p\":\"" + std::string(kMaxCallArguments - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxCallArguments);
  EXPECT_EQ(run_cli(app.box.root, {"call", "cloud_overview", "-"}, exact).code, 0);
  // One blank more is still valid JSON, so only the size can be the reason for the refusal. Bad
  // arguments give 2, a call that fails gives 1.
  auto too_big = run_cli(app.box.root, {"call", "cloud_overview", "-"}, exact + " ");
  EXPECT_EQ(too_big.code, 2);
  EXPECT_EQ(too_big.err, "the arguments are larger than 1 MiB\n");
  auto unknown = run_cli(app.box.root, {"call", "cloud_nothing"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown tool cloud_nothing\n");
}

TEST(AgentCli, UsageAndArgumentErrorsComeBeforeAnyConnection) {
  Sandbox closed;
  // This sandbox has no endpoint file, so a case that got as far as connecting would end with 1
  // and the "not running" sentence; code 2 shows that the check came first. The last two rows pass
  // the checks, which shows that empty standard input is accepted as arguments. The row of blanks
  // is refused for its size before it is parsed, and in the row with --json directly after call
  // that word is taken as the tool's name and x as the arguments.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string err_start;
  } cases[] = {
      {{}, "", 2, "usage: "},
      {{"tools", "--json", "x"}, "", 2, "usage: "},
      {{"call"}, "", 2, "usage: "},
      {{"call", "a", "{}", "x"}, "", 2, "usage: "},
      {{"call", "a.b"}, "", 2, "not a tool name: \"a.b\""},
      {{"call", std::string(65, 'a')}, "", 2, "not a tool name: "},
      {{"call", "cloud_status", "[1,2]"}, "", 2, "the arguments must be a JSON object\n"},
      {{"call", "cloud_status", "{\"a\":"}, "", 2, "the arguments are no JSON: "},
      {{"call", "--json", "x"}, "", 2, "the arguments are no JSON: "},
      {{"call", "cloud_status", "-"}, "\xff\xfe", 2, "the arguments are not UTF-8 text\n"},
      {{"call", "cloud_status", std::string(kMaxCallArguments + 1, ' ')}, "", 2, "the arguments are larger than 1 MiB"},
      {{"tools"}, "", 1, "Ondrel Code is not running. Open it, then try again.\n"},
      {{"call", "cloud_status", "-"}, "", 1, "Ondrel Code is not running."},
  };
  for (const auto& c : cases) {
    auto r = run_cli(closed.root, c.args, c.stdin_text);
    // back() on an empty vector is undefined, and the first case has no arguments.
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args.back());
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Standard input that cannot be read: a folder.
  CliStreams io{std::fopen(closed.root.c_str(), "r"), std::tmpfile(), std::tmpfile()};
  // On Linux a folder can be opened for reading and only the read fails, with EISDIR (21), so the
  // error comes from reading the arguments and not from opening them.
  ASSERT_NE(io.in, nullptr);
  EXPECT_EQ(agent_cli_main({"call", "cloud_status", "-"}, closed.root, io), 2);
  std::fclose(io.in);
  EXPECT_EQ(contents(io.err), "could not read the arguments: Is a directory (os error 21)\n");
  EXPECT_EQ(contents(io.out), "");
}

TEST(AgentCli, ShowsContentItemsAsText) {
  EXPECT_EQ(content_item_text(Json{{"type", "text"}, {"text", "done"}}), "done");
  // Items other than text are shown as JSON, with a long data field replaced by its size: 1000
  // letters become "(1000 bytes; --json shows them)".
  EXPECT_EQ(content_item_text(Json{{"type", "image"}, {"data", std::string(1000, 'A')}, {"mimeType", "image/png"}}),
            R"x({"type":"image","data":"(1000 bytes; --json shows them)","mimeType":"image/png"})x");
  EXPECT_EQ(tool_listing_text(Json{{"tools", Json::array()}}), "");
  // An entry whose name is not a string is left out, and the rest of the list is still shown.
  EXPECT_EQ(tool_listing_text(Json{{"tools", Json::array({Json{{"name", 3}}, Json{{"name", "cloud_memory"}}})}}),
            "cloud_memory\tOrchestrator only\n");
}
