// The host file service client over a local python3 child standing in for
// ssh: sessions, handshakes, the pending table, link records, the failure
// hold and the answer cache.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "features/hostfs/client.hpp"
#include "support/command_call.hpp"
#include "support/hostfs_test_support.hpp"
#include "app/dispatch.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::LocalTransport;
using testing::TempHome;
using testing::kill_service;
using testing::service_pid;

const std::string kHost = "pipe-host";

TEST(HostfsClient, LinkOfAHostNeverUsed) {
  EXPECT_EQ(json::dump(host_link_json(lookup_host_link("never-used"))),
            R"({"up":false,"reconnecting":false,"error":null,"since_ms":0,"rtt_ms":null,"home":null})");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "hostfs"));
  EXPECT_EQ(d.registered_by("remote_link"), "hostfs");
}

TEST(HostfsClient, StartsOnceAndSharesTheSession) {
  TempHome h;
  LocalTransport t(h.home());
  std::vector<std::future<std::expected<HostfsSessionPtr, std::string>>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [] { return start_hostfs_helper(kHost); }));
  std::vector<HostfsSessionPtr> sessions;
  for (auto& f : starts) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error();
    sessions.push_back(*s);
  }
  EXPECT_EQ(t.starts(), 1);
  for (const auto& s : sessions) EXPECT_EQ(s, sessions[0]);

  HostLink link = lookup_host_link(kHost);
  EXPECT_TRUE(link.up);
  EXPECT_FALSE(link.reconnecting);
  EXPECT_EQ(link.home, h.home());
  EXPECT_TRUE(link.rtt_ms.has_value());
  EXPECT_GT(link.since_ms, 0u);
  EXPECT_EQ(hostfs_session(kHost), h.home());

  // Calls from many threads go over the one session, each to its own reply.
  h.write("src/a.txt", "A");
  std::vector<std::future<HostfsResult>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      return hostfs_call(kHost, Json{{"op", "read"}, {"path", i % 2 ? "~/src/a.txt" : "~/src/none"}}, {}, false);
    }));
  for (int i = 0; i < 16; ++i) {
    auto r = calls[i].get();
    if (i % 2) EXPECT_EQ(r.value().body, "A");
    else EXPECT_EQ(r, std::unexpected(std::string("missing")));
  }
  EXPECT_EQ(t.starts(), 1);
}

TEST(HostfsClient, ReplyChecks) {
  TempHome h;
  LocalTransport t(h.home());
  fs::create_directories(h.path("src/d"));
  EXPECT_EQ(hostfs_call(kHost, Json{{"op", "read"}, {"path", "/etc/passwd"}}, {}, false),
            std::unexpected(std::string("outside the jail: /etc/passwd")));
  EXPECT_EQ(hostfs_call(kHost, Json{{"op", "bogus"}}, {}, false), std::unexpected(std::string("unknown op")));
  EXPECT_EQ(hostfs_call(kHost, Json{{"op", "read"}, {"path", "~/src/gone"}}, {}, false),
            std::unexpected(std::string("missing")));
  auto wrote = hostfs_call(kHost, Json{{"op", "write"}, {"path", "~/src/d/w.bin"}}, std::string("a\0b\nc", 5), false);
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(h.read("src/d/w.bin"), std::string("a\0b\nc", 5));
}

TEST(HostfsClient, SlowReplyTimesOutAndTheSessionGoesOn) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  h.slow_git(3);
  LocalTransport t(h.home());
  auto session = start_hostfs_helper(kHost);
  ASSERT_TRUE(session) << session.error();
  auto slow = hostfs_request(**session, kHost, Json{{"op", "git"}, {"cwd", "~/src/r"}, {"args", {"status"}}}, {}, 1);
  EXPECT_EQ(slow, std::unexpected(kHost + " did not answer within 1 s"));
  auto fast = hostfs_request(**session, kHost, Json{{"op", "hello"}}, {}, 10);
  EXPECT_TRUE(fast) << fast.error();
  EXPECT_TRUE(lookup_host_link(kHost).up);
}

TEST(HostfsClient, DroppedLinkFailsEveryWaitingRequest) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  h.slow_git(10);
  LocalTransport t(h.home());
  int pid = service_pid(kHost);
  ASSERT_GT(pid, 1);
  std::vector<std::future<HostfsResult>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [] {
      return hostfs_call(kHost, Json{{"op", "git"}, {"cwd", "~/src/r"}, {"args", {"log"}}}, {}, false);
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGKILL);
  for (auto& w : waiting) EXPECT_EQ(w.get(), std::unexpected("offline: " + kHost + " dropped the link"));
  HostLink link = lookup_host_link(kHost);
  EXPECT_FALSE(link.up);
  EXPECT_TRUE(link.reconnecting);
  EXPECT_EQ(link.home, h.home());

  // The next call starts a fresh session.
  EXPECT_NE(service_pid(kHost), pid);
  EXPECT_EQ(t.starts(), 2);
  EXPECT_TRUE(lookup_host_link(kHost).up);
  EXPECT_FALSE(lookup_host_link(kHost).reconnecting);
}

TEST(HostfsClient, FailedStartIsHeldFourSeconds) {
  TempHome h;
  LocalTransport t(h.home());
  t.fail_starts();
  auto first = hostfs_call(kHost, Json{{"op", "hello"}}, {}, false);
  // The reason already begins with "offline:"; the record keeps it without.
  EXPECT_EQ(first, std::unexpected("offline: " + kHost + " dropped the link"));
  HostLink link = lookup_host_link(kHost);
  EXPECT_EQ(link.error, kHost + " dropped the link");
  EXPECT_FALSE(link.up);
  EXPECT_FALSE(link.reconnecting);
  EXPECT_EQ(t.starts(), 1);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(hostfs_call(kHost, Json{{"op", "hello"}}, {}, false),
            std::unexpected("offline: " + kHost + " is not reachable (" + kHost + " dropped the link)"));
  EXPECT_EQ(t.starts(), 1);

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  t.set(h.home());
  EXPECT_TRUE(hostfs_call(kHost, Json{{"op", "hello"}}, {}, false));
  EXPECT_EQ(t.starts(), 2);
  link = lookup_host_link(kHost);
  EXPECT_TRUE(link.up);
  EXPECT_FALSE(link.error.has_value());
}

TEST(HostfsClient, UpThenFailedStartShowsReconnecting) {
  TempHome h;
  LocalTransport t(h.home());
  int pid = service_pid(kHost);
  t.fail_starts();
  kill_service(kHost, pid);
  EXPECT_FALSE(hostfs_call(kHost, Json{{"op", "hello"}}, {}, false));
  Json link = host_link_json(lookup_host_link(kHost));
  EXPECT_EQ(link["up"], false);
  EXPECT_EQ(link["reconnecting"], true);
  EXPECT_EQ(link["error"], kHost + " dropped the link");
  EXPECT_EQ(link["rtt_ms"], nullptr);
  EXPECT_EQ(link["home"], h.home());
}

TEST(HostfsClient, OfflineAnswersComeFromTheCache) {
  TempHome h;
  h.write("src/a.txt", "A");
  h.write("src/big.bin", std::string(9 << 20, 'b'));
  LocalTransport t(h.home());
  Json stat_a = {{"op", "stat"}, {"paths", {"~/src/a.txt"}}};
  Json stat_b = {{"op", "stat"}, {"paths", {"~/src/b.txt"}}};
  Json big = {{"op", "read"}, {"path", "~/src/big.bin"}};
  ASSERT_TRUE(hostfs_call(kHost, stat_a, {}, true));
  ASSERT_TRUE(hostfs_call(kHost, stat_b, {}, false));
  auto big_first = hostfs_call(kHost, big, {}, true);
  ASSERT_TRUE(big_first);
  EXPECT_EQ(big_first->body.size(), 9u << 20);

  int pid = service_pid(kHost);
  t.fail_starts();
  kill_service(kHost, pid);

  auto kept = hostfs_call(kHost, stat_a, {}, true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->head["items"][0]["exists"], true);
  // Not stored: asked without the cache, and a body above 8 MiB.
  EXPECT_TRUE(hostfs_call(kHost, stat_b, {}, true).error().starts_with("offline:"));
  EXPECT_TRUE(hostfs_call(kHost, big, {}, true).error().starts_with("offline:"));
  // Without the flag the cache is not asked.
  EXPECT_TRUE(hostfs_call(kHost, stat_a, {}, false).error().starts_with("offline:"));
}

}  // namespace
}  // namespace ondrel
