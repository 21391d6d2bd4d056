#include "features/host_hygiene/forwarding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/host_hygiene/start.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::host_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::SshRig;
using testing::write_text;

TEST(ChannelAnswer, States) {
  const std::string me = "tok123";
  struct Case {
    std::string out;
    int state;
  };
  for (const auto& c : std::vector<Case>{{"tok123\n@@rc 0\n", 0},
                                         {"cloud-host:abc\n@@rc 0\n", 1},
                                         {"cloud-host:\n@@rc 0\n", 2},
                                         {"someone\n@@rc 0\n", 2},
                                         {"\n@@rc 7\n", 2},
                                         {"\n@@rc 28\n", 3},
                                         {"\n@@rc \n", 3},
                                         {"\n@@rc x1\n", 3},
                                         {"\n@@rc 99999999999\n", 3},
                                         {"no marker", 3},
                                         // the last marker holds the status
                                         {"other\n@@rc 3\n@@rc 0\n", 2}})
    EXPECT_EQ(parse_channel_answer(c.out, me), c.state) << c.out;
}

// A loopback server standing in for the application's: it answers the
// liveness probe with the identity given and logs every other request.
constexpr const char* kServer = R"PY(
import http.server, sys, threading
identity, log = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = identity.encode() if self.path == "/cloud-ping" else b"no"
        self.send_response(200 if self.path == "/cloud-ping" else 404)
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0")); data = self.rfile.read(n).decode()
        with open(log, "a") as f:
            f.write("%s %s %s %s\n" % (self.path, self.headers.get("X-WS-Session", "-"),
                                       len(self.headers.get("X-WS-Proof", "")), data))
        if self.path.startswith("/mcp/"):
            body = b'{"jsonrpc":"2.0","id":1,"result":{"ok":true}}'
            self.send_response(200); self.send_header("Mcp-Session-Id", "m1")
        else:
            body = b""
            self.send_response(204)
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

struct AppServer {
  Sandbox box;
  fs::path log = box.path("requests.log");
  std::optional<process::Child> child;
  uint16_t port = 0;
  AppServer() {
    auto c = process::spawn(process::Command::argv("python3", {"-c", kServer, ping_identity(), log.string()}),
                            process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Inherit);
    EXPECT_TRUE(c);
    if (!c) return;
    child.emplace(std::move(*c));
    std::string line;
    char ch;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~AppServer() {
    if (child) {
      child->kill_group(SIGTERM);
      child->wait();
    }
  }
};

const ForwardTokens kTokens{"chan0123", "mcp0123", "agent0123"};

TEST(HostForward, PreparesTheHostOnceAndReplacesAnEarlierRunsConnection) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  reset_host_ends_for_tests();
  AppServer app;
  ASSERT_GT(app.port, 0);
  const std::string host = SshRig::kAlias;
  close_host_master(host);

  ASSERT_EQ(hygiene_host_forward(host, app.port, kTokens), std::nullopt);
  EXPECT_TRUE(channel_answers(host));
  EXPECT_EQ(channel_state(host), 0);
  const std::string run = rig->home() + "/.local/share/reror-oradod/run";
  EXPECT_EQ(rig->host_bash("cd ~/.local/share/reror-oradod && stat -c '%a %n' . run run/* | LC_ALL=C sort -k2"),
            "700 .\n700 run\n"
            "600 run/agent.token\n600 run/app.sock\n600 run/bridge.py\n600 run/hook.curl\n600 run/mcp.token\n"
            "600 run/overlap.curl\n600 run/permit.curl\n")
      << "modes";
  EXPECT_EQ(rig->host_bash("cat ~/.local/share/reror-oradod/run/hook.curl"),
            "unix-socket = \"" + run + "/app.sock\"\nurl = \"http://localhost/hook/chan0123\"\n");
  EXPECT_EQ(rig->host_bash("cat ~/.local/share/reror-oradod/run/mcp.token"), "mcp0123");

  // A hook post on the host reaches the application.
  rig->host_bash("curl -s -K ~/.local/share/reror-oradod/run/hook.curl -X POST -d '{\"e\":1}'");
  EXPECT_NE(testing::read_text(app.log).find("/hook/chan0123 - 0 {\"e\":1}"), std::string::npos)
      << testing::read_text(app.log);

  // A second call finds the host prepared and answering: nothing is written.
  rig->host_bash("echo '# mark' >> ~/.local/share/reror-oradod/run/hook.curl");
  ASSERT_EQ(hygiene_host_forward(host, app.port, kTokens), std::nullopt);
  EXPECT_NE(rig->host_bash("cat ~/.local/share/reror-oradod/run/hook.curl").find("# mark"), std::string::npos);

  // A connection left by an earlier run (not prepared by this one) is
  // closed, started again and set up anew.
  remove_forwarded_host(host);
  ASSERT_EQ(hygiene_host_forward(host, app.port, kTokens), std::nullopt);
  EXPECT_EQ(rig->host_bash("cat ~/.local/share/reror-oradod/run/hook.curl").find("# mark"), std::string::npos);
  EXPECT_TRUE(channel_answers(host));

  // The bridge relays an MCP line through the socket and prints the answer;
  // its input stays open until the answer is there.
  std::string out = rig->host_bash(
      "cd ~/.local/share/reror-oradod/run && rm -f /tmp/bridge-out-$$ && "
      "{ echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}'; "
      "for i in $(seq 600); do [ -s /tmp/bridge-out-$$ ] && break; sleep 0.1; done; } | "
      "ONDREL_CLOUD_SESSION=s9 python3 bridge.py mcp > /tmp/bridge-out-$$; cat /tmp/bridge-out-$$; "
      "python3 bridge.py other; echo \"status $?\"");
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\nstatus 2\n");
  EXPECT_NE(testing::read_text(app.log).find("/mcp/mcp0123 s9 64 "), std::string::npos) << testing::read_text(app.log);
  close_host_master(host);
}

TEST(HostForward, TheFileServiceStartsOnlyOnAPreparedHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  reset_host_ends_for_tests();
  AppServer app;
  ASSERT_GT(app.port, 0);
  const std::string host = SshRig::kAlias;
  struct Restore {
    ~Restore() { close_host_master(SshRig::kAlias); }
  } restore;
  // A port where nothing answers: the forward is made, the app never
  // answers through it, and the service is not started.
  close_host_master(host);
  {
    ondrel::HostFileService files;
    host_hygiene::start(files, 1, kTokens);
    auto refused = hostfs_call(files, host, Json{{"op", "hello"}}, {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::not_connected);
    EXPECT_TRUE(refused.error().sentence.starts_with("offline: rig: the channel to the app does not answer ("))
        << refused.error();
  }

  ondrel::HostFileService files;
  host_hygiene::start(files, app.port, kTokens);
  auto hello = hostfs_call(files, host, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_TRUE(channel_answers(host));
}

TEST(HostForward, BridgeAnswersAnErrorWhenTheAppCannotBeReached) {
  Sandbox box;
  fs::path dir = box.mkdir("run");
  write_text(dir / "bridge.py", kBridgePy);
  write_text(dir / "mcp.token", "t");
  // No socket in the folder: the request with id 7 gets the error line, the
  // line that is not JSON gets nothing. Input stays open until the answer.
  auto ran = process::run(
      process::Command::argv(
          "bash",
          {"-c",
           "cd \"$1\" && { printf '%s\\n' 'not json' '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}'; "
           "for i in $(seq 600); do [ -s out ] && break; sleep 0.1; done; } | "
           "python3 bridge.py mcp > out; cat out",
           "bash", dir.string()}),
      {.time_limit = std::chrono::seconds(90)});
  ASSERT_TRUE(ran);
  auto line = json::parse(ran->out);
  ASSERT_TRUE(line) << ran->out;
  EXPECT_EQ((*line)["id"], 7);
  EXPECT_EQ((*line)["error"]["code"], -32000);
  EXPECT_TRUE((*line)["error"]["message"].get<std::string>().starts_with("Ondrel is not reachable from this host ("));
}

TEST(HostForward, RefusesBadAliasesAndExplainsAHostThatCannotBeReached) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  EXPECT_EQ(hygiene_host_forward("-oProxyCommand=x", 1, kTokens), "invalid host");
  auto refused = hygiene_host_forward(SshRig::kRefused, 1, kTokens);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(SshRig::kRefused), std::string::npos) << *refused;
  // The connection's log is made as any new file is, inside the private
  // control folder.
  fs::path log = ensure_ssh_control_dir(SshRig::kRefused).parent_path() / "log";
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(testing::mode_of(log), 0666u & ~mask);
}

}  // namespace
}  // namespace ondrel::host_hygiene
