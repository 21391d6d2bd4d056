// Events per second from an ACP agent to the page's event sink: the test
// agent (tests/acp/agent.mjs, on the protocol's SDK) streams 10,000 and
// 100,000 message pieces in one turn; the sink checks that they arrive in
// order and the resident memory is read before and after. Also: start to
// session open through the driver, against the agent's own start (spawned
// directly and fed initialize and session/new by hand).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "features/acp/acp_driver.hpp"

using namespace ondrel;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  size_t chunks = 0;
  bool in_order = true;
  bool turn_over = false;
};

acp::AcpStartRequest request_for(const std::string& ws, const std::string& agent, const std::string& scenario,
                                 const std::string& cwd) {
  acp::AcpStartRequest r;
  r.ws_session = ws;
  r.agent = "gemini";
  r.agent_name = "Gemini CLI";
  r.program = "node";
  r.args = {agent, scenario};
  r.cwd = cwd;
  return r;
}

// The agent's own start: spawn it, send initialize and session/new, wait
// for the second answer line.
double direct_start_ms(const std::string& agent, const std::string& scenario) {
  auto t0 = Clock::now();
  auto child = process::spawn(process::Command::argv("node", {agent, scenario}), process::Stdio::Pipe,
                              process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return -1;
  std::string msgs =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})"
      "\n";
  (void)!::write(child->stdin_pipe().get(), msgs.data(), msgs.size());
  std::string out;
  char buf[4096];
  bool sent_new = false;
  while (true) {
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!sent_new && out.find("\"id\":1") != std::string::npos) {
      std::string m = R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[]}})"
                      "\n";
      (void)!::write(child->stdin_pipe().get(), m.data(), m.size());
      sent_new = true;
    }
    if (out.find("\"id\":2") != std::string::npos) break;
  }
  double ms = ms_since(t0);
  child->kill_group(9);
  child->wait();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : ONDREL_SOURCE_DIR;
  const std::string agent = root + "/tests/acp/agent.mjs";
  auto dir = std::filesystem::temp_directory_path() / ("acp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  Sink sink;
  acp::set_acp_event_sink([&](std::string_view, const Json& p) {
    const Json& e = p["event"];
    std::lock_guard lk(sink.mu);
    if (e["type"] == "message") {
      if (e["text"] != "c" + std::to_string(sink.chunks)) sink.in_order = false;
      ++sink.chunks;
    } else if (e["type"] == "turn_end") {
      sink.turn_over = true;
      sink.cv.notify_all();
    }
  });

  for (size_t n : {size_t{10000}, size_t{100000}}) {
    std::string scenario = (dir / ("s" + std::to_string(n) + ".json")).string();
    std::ofstream(scenario) << R"({"turns":[{"chunks":)" << n << "}]}";
    const std::string ws = "bench-" + std::to_string(n);
    auto started = acp::acp_start(request_for(ws, agent, scenario, dir.string()));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    {
      std::lock_guard lk(sink.mu);
      sink.chunks = 0;
      sink.in_order = true;
      sink.turn_over = false;
    }
    long before = rss_kib();
    auto t0 = Clock::now();
    (void)acp::acp_prompt(ws, "go", {});
    std::unique_lock lk(sink.mu);
    sink.cv.wait(lk, [&] { return sink.turn_over; });
    double ms = ms_since(t0);
    long after = rss_kib();
    std::printf("acp events: %zu chunks in %.0f ms, %.0f events/s, order %s, RSS %ld KiB before, %ld KiB after\n",
                sink.chunks, ms, sink.chunks / (ms / 1000.0), sink.in_order && sink.chunks == n ? "kept" : "BROKEN",
                before, after);
    lk.unlock();
    acp::acp_stop(ws);
  }

  std::string plain = (dir / "plain.json").string();
  std::ofstream(plain) << "{}";
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto started = acp::acp_start(request_for("bench-start", agent, plain, dir.string()));
    double through_driver = ms_since(t0);
    acp::acp_stop("bench-start");
    double direct = direct_start_ms(agent, plain);
    std::printf("acp start to session open: %.0f ms through the driver, %.0f ms for the agent alone%s\n",
                through_driver, direct, started ? "" : " (start failed)");
  }
  acp::set_acp_event_sink({});
  std::filesystem::remove_all(dir);
  return 0;
}
