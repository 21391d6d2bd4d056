#include "features/attach/hook_receiver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "features/attach/loopback_http.hpp"
#include "support/eventually.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kReceiverHook(32, 'a');
const std::string kAgent(32, 'b');

// A receiver on a free port for one test, stopped at its end.
struct LiveReceiver {
  explicit LiveReceiver(HookReceiver::Options options = {.port = 0}) {
    auto r = HookReceiver::start(app, kAgent, kReceiverHook, std::move(options));
    EXPECT_TRUE(r) << r.error();
    receiver = *r;
  }
  ~LiveReceiver() { receiver->stop(); }
  std::string send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view headers = {}) {
    return http_raw(receiver->port(), http_request(method, target, body, headers));
  }
  FakeApp app;
  std::shared_ptr<HookReceiver> receiver;
};

}  // namespace

TEST(HookReceiver, TargetsMatchExactlyAndOnlyTheirOwnToken) {
  auto routes = HookRoutes::make(kReceiverHook, kAgent, host_hook_token());
  const std::string& host = host_hook_token();
  struct Case {
    std::string target;
    Route route;
  } cases[] = {
      {"/cloud-ping", Route::cloud_ping},
      {"/mcp/" + kReceiverHook, Route::queen_mcp},
      {"/agent/" + kAgent, Route::agent_mcp},
      {"/permit/" + kReceiverHook, Route::permit},
      {"/permit/" + host, Route::permit_host},
      {"/overlap/" + kReceiverHook, Route::overlap},
      {"/overlap/" + host, Route::overlap_host},
      {"/hook/" + kReceiverHook, Route::hook},
      {"/hook/" + host, Route::hook_host},
      {"/mcp/" + host, Route::none},
      {"/agent/" + kReceiverHook, Route::none},
      {"/hook/" + kReceiverHook + "?x=1", Route::none},
      {"/hook/" + kReceiverHook + "/", Route::none},
      {"/HOOK/" + kReceiverHook, Route::none},
      {"/hook/" + kReceiverHook.substr(1), Route::none},
      {"/hook/", Route::none},
      {"/cloud-ping/", Route::none},
      {"", Route::none},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(routes, c.target), c.route) << c.target;
  EXPECT_EQ(host.size(), 32u);
  EXPECT_NE(host, kReceiverHook);
}

TEST(HookReceiver, ServesEachRouteWithItsAnswer) {
  LiveReceiver live;
  auto ping = live.send("GET", "/cloud-ping");
  EXPECT_EQ(status_of(ping), 200);
  EXPECT_NE(ping.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_EQ(body_of(ping), ping_identity());
  EXPECT_EQ(body_of(live.send("POST", "/cloud-ping")), ping_identity());

  // Any method on a valid target is served like POST.
  for (auto method : {"POST", "GET", "PUT", "DELETE"})
    EXPECT_EQ(status_of(live.send(method, "/hook/" + kReceiverHook, R"({"hook_event_name":"Stop"})")), 204) << method;
  EXPECT_EQ(events_named(live.app, "agent-event").size(), 4u);

  EXPECT_EQ(status_of(live.send("POST", "/hook/" + kReceiverHook + "?q")), 404);
  EXPECT_EQ(body_of(live.send("POST", "/nothing")), "");

  // Services that are not in this build answer their safe defaults.
  for (const auto& target : {"/mcp/" + kReceiverHook, "/agent/" + kAgent}) {
    auto answer = live.send("POST", target, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    EXPECT_EQ(status_of(answer), 200);
    auto rpc = Json::parse(body_of(answer));
    EXPECT_EQ(rpc["id"], 7);
    EXPECT_EQ(rpc["error"]["code"], -32601);
    EXPECT_EQ(status_of(live.send("POST", target, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")), 202);
  }
  for (const auto& target : {"/permit/" + kReceiverHook, "/permit/" + host_hook_token(), "/overlap/" + kReceiverHook,
                             "/overlap/" + host_hook_token()})
    EXPECT_EQ(live.send("POST", target, "{}"), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n") << target;
  EXPECT_EQ(status_of(live.send("POST", "/mcp/" + host_hook_token())), 404);
}

TEST(HookReceiver, TakesAnotherPortWhenThePreferredOneIsHeld) {
  auto holder = LoopbackServer::listen(0);
  ASSERT_TRUE(holder);
  LiveReceiver live({.port = (*holder)->port()});
  EXPECT_NE(live.receiver->port(), (*holder)->port());
  EXPECT_EQ(status_of(live.send("POST", "/hook/" + kReceiverHook, "{}")), 204);
}

TEST(HookReceiver, WaitsLongerAfterEachListenerThatServedNothing) {
  std::vector<long> delays;
  std::chrono::seconds d{1};
  for (int i = 0; i < 6; ++i) delays.push_back((d = next_rebind_delay(d, false)).count());
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(next_rebind_delay(std::chrono::seconds(30), true).count(), 1);
}

TEST(HookReceiver, BindsTheSamePortAgainOnceItIsFree) {
  // The waits are recorded, and the first one is held until this test has
  // taken the port, so the receiver finds it busy.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> waits;
  bool port_taken = false;
  HookReceiver::Options options{.port = 0, .sleep = [&](std::chrono::seconds s) {
                                  std::unique_lock lk(mu);
                                  waits.push_back(static_cast<long>(s.count()));
                                  cv.notify_all();
                                  if (waits.size() == 1) cv.wait(lk, [&] { return port_taken; });
                                  else std::this_thread::sleep_for(10ms);
                                }};
  LiveReceiver live(std::move(options));
  const uint16_t port = live.receiver->port();
  ASSERT_EQ(status_of(live.send("POST", "/hook/" + kReceiverHook, "{}")), 204);

  live.receiver->drop_listener();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return waits.size() == 1; }));
  auto holder = LoopbackServer::listen(port);
  ASSERT_TRUE(holder) << holder.error();
  port_taken = true;
  cv.notify_all();
  // "not bound yet" retries, a second apart, while the port is held.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return waits.size() >= 3; }));
  EXPECT_EQ(waits[0], 1);  // the listener had served a request
  EXPECT_EQ(waits[1], 1);
  lk.unlock();
  holder->reset();

  int status = 0;
  ondrel::testing::eventually(
      [&] { return (status = status_of(live.send("POST", "/hook/" + kReceiverHook, "{}"))) == 204; }, 10s);
  EXPECT_EQ(status, 204);
  EXPECT_EQ(live.receiver->port(), port);
}
