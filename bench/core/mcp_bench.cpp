// The MCP endpoints' costs: the peer process lookup with about 1,000
// processes running, the round trip of a read-only tool call answered by a
// stand-in page, memory and threads while 200 calls wait for the page, and
// `tools/list`. Prints p50 and p95.
//
//   mcp_bench [processes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/agent_cli/local_client.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/caller/peer_process.hpp"
#include "features/queen/endpoint.hpp"
#include "features/queen/round_trip.hpp"

using namespace ondrel;
using ondrel::bench::report;
using ondrel::bench::time_ms;
using Clock = std::chrono::steady_clock;

namespace {

// A page that answers at once, or not at all while `hold` is set.
class BenchApp : public AppHandle {
 public:
  // Atomic, because main changes it while tool calls may be emitted on other threads.
  std::atomic<bool> hold{false};
  void emit(std::string_view event, const Json& payload) override {
    // The reply is given inside emit, before it returns, so the round trip measures the endpoint
    // and not a page. The id in the payload ties the reply to its waiting request.
    if (event == "queen-tool" && !hold) queen_reply(payload["id"].get<uint64_t>(), Json("connected"), std::nullopt);
  }
  // There is no main loop here, so posted work runs at once on the calling thread.
  void post_main(std::function<void()> fn) override { fn(); }
  WindowHandle* window(std::string_view) override { return nullptr; }
  void quit(int) override {}
  void restart() override {}
};

// Gives the whole line, name and unit included, ready to print. If no line starts with the key,
// the key itself comes back.
std::string status_line(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return line;
  return key;
}

size_t process_count() {
  size_t n = 0;
  // Directories in /proc whose names start with a digit are processes; the others, such as
  // /proc/sys, are passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t want = argc > 1 ? std::stoul(argv[1]) : 1000;
  std::vector<process::Child> sleepers;
  // The count covers the whole machine, so just the difference is started: with 300 running and
  // 1,000 wanted, about 700 sleeps. It is taken anew on every pass.
  while (process_count() < want) {
    auto c = process::spawn(process::Command::argv("sleep", {"600"}), process::Stdio::Null, process::Stdio::Null,
                            process::Stdio::Null);
    // A failed spawn, for example at the process limit, ends the filling. The line printed below
    // gives the number really reached.
    if (!c) break;
    sleepers.push_back(std::move(*c));
  }
  std::printf("processes running: %zu\n", process_count());

  // Peer lookup: a bash client holding a connection to our listener.
  {
    // The port stays 0 in the zeroed address, so the kernel picks a free one, which is read back
    // from the socket for the client's command.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), 4);
    auto server = SocketAddress::local_of(listener.get());
    // The exec opens the connection as descriptor 3 of the shell itself, and the built-in read
    // then blocks on it. The socket's owner is therefore the spawned process, whose pid the lookup
    // is compared with.
    auto client = process::spawn(process::Command::argv("bash",
                                                        {"-c", "exec 3<>/dev/tcp/127.0.0.1/" +
                                                                   std::to_string(server->port) + "; read -r _ <&3"}),
                                 process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
    // Blocks until bash has connected, so both addresses exist before the first lookup.
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto peer = SocketAddress::peer_of(conn.get());
    auto local = SocketAddress::local_of(conn.get());
    std::vector<double> ms;
    std::optional<uint32_t> found;
    for (int i = 0; i < 200; ++i) ms.push_back(time_ms([&] { found = find_peer_process(*peer, *local); }));
    // The label tells whether the last lookup gave bash's pid, so times of a lookup that missed
    // are not taken for good ones.
    report(found && client && *found == static_cast<uint32_t>(client->pid()) ? "peer lookup (found)"
                                                                             : "peer lookup (NOT FOUND)",
           ms);
    // Closing our end lets the client's read finish, and bash exits. Waiting for it before this
    // would not return.
    conn.reset();
    if (client) client->wait();
  }

  BenchApp app;
  McpEndpointOptions options;
  // The 200 waiting calls below all come from this one process, so the limit per caller has to be
  // above 200.
  options.max_waiting_per_caller = 256;
  HookReceiver::Options ro{.port = 0};
  // The handler holds app and options by reference; both are declared before the receiver and so
  // outlive it.
  ro.mcp = [&](std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, options); };
  auto receiver = *HookReceiver::start(app, std::string(32, 'b'), std::string(32, 'a'), std::move(ro));
  // The path ends in the same string that start was given first, 32 letters b.
  const std::string path = "/agent/" + std::string(32, 'b');
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cloud_status","arguments":{}}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  {
    std::vector<double> handled, over_http;
    McpCallContext ctx{CallerIdentity{}, ""};
    Json msg = *json::parse(list);
    // The first loop calls the handler directly and the second sends the same request through the
    // receiver; the difference is the cost of connection and HTTP.
    for (int i = 0; i < 200; ++i)
      handled.push_back(time_ms([&] { (void)json::dump(*queen_mcp_handle(app, msg, ctx, options)); }));
    for (int i = 0; i < 200; ++i)
      over_http.push_back(time_ms([&] { (void)post_local_endpoint(receiver->port(), path, {}, list); }));
    report("tools/list answered (built and written)", handled);
    report("tools/list over loopback HTTP", over_http);
  }
  {
    // The caller is another process, as an agent is, so its peer lookup
    // finds it (newest processes are looked at first).
    const std::string client = R"py(
import http.client, json, sys, time
port, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3]
out = []
for _ in range(200):
    t = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", path, body, {"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()
    out.append((time.perf_counter() - t) * 1000)
print(json.dumps(out))
)py";
    // The client takes its times inside Python around each request, so the interpreter's start is
    // left out. After -c and the code, the arguments arrive as sys.argv[1] to [3]: port, path and
    // body.
    auto r = process::run(process::Command::argv("python3",
                                                 {"-c", client, std::to_string(receiver->port()), path, call}),
                          {.time_limit = std::chrono::seconds(300)});
    // A failed run and output that is not JSON both end as an error here, and then no line is
    // reported for this measurement.
    auto times = r ? json::parse(r->out) : std::unexpected(std::string("no run"));
    if (times && times->is_array() && !times->empty())
      report("read-only tool call round trip from another process", times->get<std::vector<double>>());
    std::vector<double> own;
    for (int i = 0; i < 50; ++i)
      own.push_back(time_ms([&] { (void)post_local_endpoint(receiver->port(), path, {}, call); }));
    report("  the same from our own process (lookup finds none)", own);
  }
  {
    std::printf("before waiting calls: %s, %s\n", status_line("VmRSS").c_str(), status_line("Threads").c_str());
    // Set before the callers start: from here on emit gives no reply, and their calls stay
    // pending.
    app.hold = true;
    std::vector<std::thread> callers;
    for (int i = 0; i < 200; ++i)
      callers.emplace_back([&] {
        // A burst of connections beyond the server's reading limit is told
        // 503: such a client comes back.
        for (int tries = 0; tries < 100; ++tries) {
          auto a = post_local_endpoint(receiver->port(), path, {}, call);
          // A thread ends on any answer but 503, and on a failed request too. With 503 it tries up
          // to 100 times, 20 ms apart, so it pauses for about 2 seconds in all.
          if (!a || a->status != "503") return;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    auto until = Clock::now() + std::chrono::seconds(60);
    // Waits until all 200 calls are pending, so that memory and threads are read at the full load.
    // After 60 seconds it goes on, and the printed count shows how many there were.
    while (pending_request_count() < 200 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("with %zu calls waiting (200 client threads in this process too): %s, %s\n", pending_request_count(),
                status_line("VmRSS").c_str(), status_line("Threads").c_str());
    // Cleared before the release, so a call that arrives only now is answered at once and does not
    // stay behind.
    app.hold = false;
    // The pending ids are not recorded here, so ids are tried from 1 upwards until nothing waits.
    // This must come before the joins, as the callers are blocked on these replies.
    for (uint64_t id = 1; id < 100000 && pending_request_count() > 0; ++id) queen_reply(id, Json("late"), std::nullopt);
    for (auto& t : callers) t.join();
  }
  receiver->stop();
  // The sleeps would run for up to ten minutes more, so they are killed and not waited for.
  for (auto& s : sleepers) s.kill_group(SIGKILL);
  return 0;
}
