// Machine suggestions: the Tailscale status read from its printed JSON, the
// program found on the PATH's entries in order, and the stand-in client run
// for real (a status, nothing, a hang).
#include "features/remote_setup/machines.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

std::string standin_tailscale() { return std::string(ONDREL_TEST_SOURCE_DIR) + "/standins/tailscale/tailscale"; }

TEST(TailscaleStatus, PeersReadNamedAndOrdered) {
  auto s = read_tailscale_status(R"({"BackendState": "Running", "Self": {"HostName": "me"}, "Peer": {
    "a": {"HostName": "  laptop. ", "DNSName": "laptop.net-a.", "Online": true, "OS": "linux"},
    "b": {"DNSName": "box.net-a.", "TailscaleIPs": [7, "100.64.0.2", "fd00::2"], "Online": "yes"},
    "c": {"OS": "macOS"},
    "d": {"HostName": "beta", "Online": true},
    "e": {"HostName": "Alpha", "Online": false},
    "f": {"HostName": "alpha2", "Online": true}}})");
  EXPECT_EQ(s.state, "ok");
  ASSERT_EQ(s.peers.size(), 5u);
  std::vector<std::string> names;
  for (const auto& p : s.peers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha2", "beta", "laptop", "Alpha", "box"}));
  EXPECT_EQ(s.peers[2].dns, "laptop.net-a");
  EXPECT_EQ(s.peers[2].os, "linux");
  EXPECT_EQ(s.peers[4].ip, "100.64.0.2");
  EXPECT_FALSE(s.peers[4].online);
  EXPECT_EQ(s.to_json().dump(),
            R"({"state":"ok","peers":[{"name":"alpha2","online":true},{"name":"beta","online":true},)"
            R"({"name":"laptop","dns":"laptop.net-a","os":"linux","online":true},{"name":"Alpha","online":false},)"
            R"({"name":"box","dns":"box.net-a","ip":"100.64.0.2","online":false}]})");
}

TEST(TailscaleStatus, PeerOrderLowersOnlyAsciiLetters) {
  auto peer = [](std::string name, bool online) {
    TailscalePeer p;
    p.name = std::move(name);
    p.online = online;
    return p;
  };
  struct Case {
    TailscalePeer a, b;
    bool before;
  } const cases[] = {
      {peer("Alpha", true), peer("zed", true), true},
      {peer("zed", true), peer("Alpha", false), true},
      {peer("Alpha", false), peer("zed", true), false},
      // The Ä stays as it is, and its first byte is above z.
      {peer("zed", true), peer("\u00c4rger", true), true},
      {peer("abc", true), peer("ABC", true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tailscale_peer_order(c.a, c.b), c.before) << c.a.name << " / " << c.b.name;
}

TEST(TailscaleStatus, StatesOfTheClient) {
  struct Case {
    const char* printed;
    const char* state;
    const char* note;
  } cases[] = {{"", "stopped", "Tailscale is not running."},
               {"  \n", "stopped", "Tailscale is not running."},
               {R"({"BackendState": "Stopped"})", "stopped", "Tailscale is stopped."},
               {R"({"BackendState": "NeedsLogin", "Peer": {"a": {"HostName": "x"}}})", "stopped",
                "Tailscale is needslogin."},
               {R"({"BackendState": "Running"})", "ok", nullptr},
               {R"({"BackendState": 3, "Peer": []})", "ok", nullptr}};
  for (const auto& c : cases) {
    auto s = read_tailscale_status(c.printed);
    EXPECT_EQ(s.state, c.state) << c.printed;
    EXPECT_EQ(s.note.value_or(""), c.note ? c.note : "") << c.printed;
    EXPECT_TRUE(s.peers.empty());
  }
  auto bad = read_tailscale_status("not json");
  EXPECT_EQ(bad.state, "error");
  EXPECT_TRUE(bad.note->starts_with("Tailscale gave no status: ")) << *bad.note;
}

TEST(TailscaleStatus, FoundOnThePathEntriesInOrder) {
  testing::Sandbox box;
  box.write("rel/tailscale", "#!/bin/sh\n");
  box.mkdir("dir/tailscale");  // a folder is no program
  box.write("abs/tailscale", "#!/bin/sh\n");
  const std::string dir = box.path("dir").string(), abs = box.path("abs").string();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {dir + ":" + abs, abs + "/tailscale"},
      {"rel:" + abs, "rel/tailscale"},   // relative to the current folder
      {dir + "::rel", "rel/tailscale"},  // an empty entry names /tailscale
      {dir + ":" + box.path("none").string(), std::nullopt},
  };
  auto old = fs::current_path();
  fs::current_path(box.root);
  for (const auto& c : cases) EXPECT_EQ(find_tailscale(c.path), c.found) << c.path;
  fs::current_path(old);
}

TEST(TailscaleStatus, TheClientRunForReal) {
  testing::Sandbox box;
  auto fixture = box.write("status.json", R"({"BackendState": "Running", "Peer": {"p": {"HostName": "work"}}})");
  testing::EnvGuard env("TAILSCALE_STANDIN", fixture.string());
  auto ok = ask_tailscale(standin_tailscale());
  EXPECT_EQ(ok.state, "ok");
  ASSERT_EQ(ok.peers.size(), 1u);
  EXPECT_EQ(ok.peers[0].name, "work");

  env.set("TAILSCALE_STANDIN", box.path("none.json").string());
  EXPECT_EQ(ask_tailscale(standin_tailscale()).note, "Tailscale is not running.");

  box.write("status.json", "hang\n");
  env.set("TAILSCALE_STANDIN", fixture.string());
  auto start = std::chrono::steady_clock::now();
  auto hung = ask_tailscale(standin_tailscale());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hung.state, "error");
  EXPECT_EQ(hung.note, "Tailscale did not answer.");
  EXPECT_GE(took, std::chrono::seconds(3));

  auto missing = ask_tailscale(box.path("no-such-program").string());
  EXPECT_EQ(missing.state, "error");
  EXPECT_TRUE(missing.note->starts_with("Tailscale did not start: ")) << *missing.note;
}

}  // namespace
}  // namespace ondrel
