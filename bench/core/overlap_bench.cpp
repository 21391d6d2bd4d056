// The overlap check's round trip with no clash: an edit's hook post reaches
// the receiver, the page is asked and answers "none", and the hook gets 204.
// 200 edits are timed one after another while 10 other edits wait for the
// person (questions the stand-in page holds). Target: p95 under 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/fd.hpp"
#include "bench_support.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/context/overlap.hpp"
#include "features/queen/round_trip.hpp"

using namespace ondrel;

namespace {

// A page that answers "none" on a thread of its own, the way the page's
// event loop answers through `queen_reply`, and holds the questions of the
// sessions named "waiting-…".
class BenchApp : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event != "overlap-check") return;
    if (payload.value("ws_session", "").starts_with("waiting-")) return;
    const uint64_t id = payload["id"].get<uint64_t>();
    std::thread([id] { queen_reply(id, Json{{"decision", "none"}}, std::nullopt); }).detach();
  }
  void post_main(std::function<void()> fn) override { fn(); }
  WindowHandle* window(std::string_view) override { return nullptr; }
  void quit(int) override {}
  void restart() override {}
};

int post(uint16_t port, const std::string& target, const std::string& session, const std::string& body) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  std::string req = "POST " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-WS-Session: " + session +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return 0;
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

}  // namespace

int main() {
  BenchApp app;
  HookReceiver::Options options;
  options.port = 0;
  options.overlap = [&app](std::unique_ptr<HttpExchange> e, bool host) {
    context::overlap_check(app, std::move(e), host);
  };
  auto receiver = HookReceiver::start(app, "agent-token", "hook-token-bench", std::move(options));
  if (!receiver) {
    std::fprintf(stderr, "receiver: %s\n", receiver.error().c_str());
    return 1;
  }
  const uint16_t port = (*receiver)->port();
  const std::string target = "/overlap/hook-token-bench";
  auto edit = [](int i) {
    return json::dump(Json{{"session_id", "conv"},
                           {"cwd", "/tmp/overlap-bench"},
                           {"tool_name", "Edit"},
                           {"tool_input", {{"file_path", "src/f" + std::to_string(i) + ".rs"}}}});
  };
  std::vector<std::thread> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.emplace_back([&, i] { post(port, target, "waiting-" + std::to_string(i), edit(i)); });
  while (pending_request_count() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> ms;
  int not_204 = 0;
  for (int i = 0; i < 200; ++i)
    ms.push_back(bench::time_ms([&] { not_204 += post(port, target, "editor", edit(100 + i)) != 204; }));
  bench::report("overlap hook, no clash, 10 waiting", ms);
  std::printf("answers other than 204: %d; questions still waiting: %zu\n", not_204, pending_request_count());
  // The held questions end with the process.
  for (auto& t : waiting) t.detach();
  std::fflush(stdout);
  std::_Exit(0);
}
