// The host file service client over a local python3 child standing in for
// ssh: sessions, handshakes, the pending table, link records, the failure
// hold and the answer cache. Then through the real sshd of the test rig: the
// client starts the service over the host's shared connection, the helpers
// answer for the host, a killed service fails the waiting requests and an
// unreachable host answers cacheable requests from the cache.
#include "features/hostfs/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app_api/dispatch.hpp"
#include "features/hostfs/folder_listing.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::testing;

TEST(HostfsClient, LinkOfAHostNeverUsed) {
  HostFileService host_files;
  // Values that are not known yet are written as null, while since_ms is a plain 0.
  EXPECT_EQ(json::dump(host_link_json(lookup_host_link(host_files, "never-used"))),
            R"({"up":false,"reconnecting":false,"error":null,"since_ms":0,"rtt_ms":null,"home":null})");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "hostfs"));
  EXPECT_EQ(d.registered_by("remote_link"), "hostfs");
}

// A service's links are its own: a second service does not see the first's,
// and the first keeps its session while the second starts one.
TEST(HostfsClient, EachServiceKeepsItsOwnLinks) {
  TempHome h;
  LocalTransport outer(h.home());
  ASSERT_TRUE(hostfs_call(outer.files(), kHost, Json{{"op", "hello"}}, {}, false));
  EXPECT_TRUE(lookup_host_link(outer.files(), kHost).up);
  {
    LocalTransport inner(h.home());
    // The host name and home folder are the same as for the outer service, so a record shared
    // between services would show up here as a link that is already up.
    EXPECT_FALSE(lookup_host_link(inner.files(), kHost).up);
    ASSERT_TRUE(hostfs_call(inner.files(), kHost, Json{{"op", "hello"}}, {}, false));
    EXPECT_EQ(inner.starts(), 1);
  }
  // The inner service is gone by now. Its end must not take down the outer session, and the count
  // of one start below proves that the outer call reused it.
  EXPECT_TRUE(lookup_host_link(outer.files(), kHost).up);
  ASSERT_TRUE(hostfs_call(outer.files(), kHost, Json{{"op", "hello"}}, {}, false));
  EXPECT_EQ(outer.starts(), 1);
}

TEST(HostfsClient, StartsOnceAndSharesTheSession) {
  TempHome h;
  LocalTransport t(h.home());
  std::vector<std::future<std::expected<HostfsSessionPtr, Failure>>> starts;
  // std::launch::async forces real threads. With the default policy the starts could be deferred
  // until get() and run one after another, and the race for the first start would not be tested.
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [&t] { return start_hostfs_helper(t.files(), kHost); }));
  std::vector<HostfsSessionPtr> sessions;
  for (auto& f : starts) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error();
    sessions.push_back(*s);
  }
  EXPECT_EQ(t.starts(), 1);
  // Callers that arrive while a start is under way get the same session pointer, not an equal one
  // of their own.
  for (const auto& s : sessions) EXPECT_EQ(s, sessions[0]);

  HostLink link = lookup_host_link(t.files(), kHost);
  EXPECT_TRUE(link.up);
  EXPECT_FALSE(link.reconnecting);
  EXPECT_EQ(link.home, h.home());
  // No request has been made yet, so the round trip time and the home folder both come from the
  // start itself.
  EXPECT_TRUE(link.rtt_ms.has_value());
  EXPECT_GT(link.since_ms, 0u);
  EXPECT_EQ(hostfs_session(t.files(), kHost), h.home());

  // Calls from many threads go over the one session, each to its own reply.
  h.write("src/a.txt", "A");
  std::vector<std::future<HostfsResult>> calls;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&t, i] {
      return hostfs_call(t.files(), kHost, Json{{"op", "read"}, {"path", i % 2 ? "~/src/a.txt" : "~/src/none"}}, {},
                         false);
    }));
  // Odd calls expect the body "A" and even ones the missing failure, so a reply handed to the
  // wrong caller fails the test whichever way the two are swapped.
  for (int i = 0; i < 16; ++i) {
    auto r = calls[i].get();
    if (i % 2) EXPECT_EQ(r.value().body, "A");
    else EXPECT_EQ(r, std::unexpected(Failure(ErrorCode::missing, "missing")));
  }
  EXPECT_EQ(t.starts(), 1);
}

TEST(HostfsClient, ReplyChecks) {
  TempHome h;
  LocalTransport t(h.home());
  fs::create_directories(h.path("src/d"));
  // A refusal by the service comes back as a failure with its sentence kept. The code depends on
  // the reason: unsupported outside the jail, missing for an absent file, and the default one for
  // an unknown op.
  EXPECT_EQ(hostfs_call(t.files(), kHost, Json{{"op", "read"}, {"path", "/etc/passwd"}}, {}, false),
            std::unexpected(Failure(ErrorCode::unsupported, "outside the jail: /etc/passwd")));
  EXPECT_EQ(hostfs_call(t.files(), kHost, Json{{"op", "bogus"}}, {}, false), std::unexpected(Failure("unknown op")));
  EXPECT_EQ(hostfs_call(t.files(), kHost, Json{{"op", "read"}, {"path", "~/src/gone"}}, {}, false),
            std::unexpected(Failure(ErrorCode::missing, "missing")));
  // The length is given because the NUL would otherwise end the string after "a". The NUL and the
  // newline must both arrive, so the body cannot be framed by either.
  auto wrote = hostfs_call(t.files(), kHost, Json{{"op", "write"}, {"path", "~/src/d/w.bin"}},
                           std::string("a\0b\nc", 5), false);
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(h.read("src/d/w.bin"), std::string("a\0b\nc", 5));
}

TEST(HostfsClient, SlowReplyTimesOutAndTheSessionGoesOn) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  h.slow_git(3);
  LocalTransport t(h.home());
  auto session = start_hostfs_helper(t.files(), kHost);
  ASSERT_TRUE(session) << session.error();
  // The request goes straight to the session with a limit of 1 s, which the slowed git outlasts.
  // Only this caller gives up; the session stays open.
  auto slow = hostfs_request(**session, kHost, Json{{"op", "git"}, {"cwd", "~/src/r"}, {"args", {"status"}}}, {}, 1);
  // Reached but slow: not a host that is gone.
  EXPECT_EQ(slow, std::unexpected(Failure(ErrorCode::slow, kHost + " did not answer within 1 s")));
  EXPECT_FALSE(host_unreached(slow.error()));
  // The session still owes a reply to the abandoned git request. That reply must not be taken for
  // the answer to this one, and the longer limit leaves room for the service to finish the git
  // first.
  auto fast = hostfs_request(**session, kHost, Json{{"op", "hello"}}, {}, 10);
  EXPECT_TRUE(fast) << fast.error();
  EXPECT_TRUE(lookup_host_link(t.files(), kHost).up);
}

TEST(HostfsClient, DroppedLinkFailsEveryWaitingRequest) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  const std::string starts = h.path("git-starts");
  h.slow_git(10, starts);
  LocalTransport t(h.home());
  int pid = service_pid(t.files(), kHost);
  // kill() with 0 or a negative number signals whole groups of processes, and 1 is the init
  // process. The test stops here unless the pid names a single service.
  ASSERT_GT(pid, 1);
  std::vector<std::future<HostfsResult>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&t] {
      return hostfs_call(t.files(), kHost, Json{{"op", "git"}, {"cwd", "~/src/r"}, {"args", {"log"}}}, {}, false);
    }));
  // Every request is in the service, waiting on its git.
  ASSERT_TRUE(eventually([&] {
    // The file is opened afresh on each try, and one that does not exist yet counts as zero lines.
    // Killing the service before all three lines are there could leave a request that was never
    // waiting.
    std::ifstream in(starts);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n') >= 3;
  }));
  ::kill(pid, SIGKILL);
  for (auto& w : waiting)
    EXPECT_EQ(w.get(), std::unexpected(Failure(ErrorCode::not_connected, "offline: " + kHost + " dropped the link")));
  // The link was up before, so its loss reads as reconnecting, and the home folder learned in the
  // handshake outlives the session.
  HostLink link = lookup_host_link(t.files(), kHost);
  EXPECT_FALSE(link.up);
  EXPECT_TRUE(link.reconnecting);
  EXPECT_EQ(link.home, h.home());

  // The next call starts a fresh session.
  EXPECT_NE(service_pid(t.files(), kHost), pid);
  EXPECT_EQ(t.starts(), 2);
  EXPECT_TRUE(lookup_host_link(t.files(), kHost).up);
  EXPECT_FALSE(lookup_host_link(t.files(), kHost).reconnecting);
}

// Closing the host's shared connection lets go of the session, not of what
// the record knows: the home folder is answered without a start.
TEST(HostfsClient, ClosedConnectionKeepsTheLinkRecord) {
  TempHome h;
  LocalTransport t(h.home());
  ASSERT_TRUE(hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false));
  // The call takes only the host name, not the service, and the session held by this service still
  // goes with the shared connection.
  close_host_master(kHost);
  HostLink link = lookup_host_link(t.files(), kHost);
  EXPECT_FALSE(link.up);
  EXPECT_TRUE(link.reconnecting);
  EXPECT_EQ(link.home, h.home());
  EXPECT_EQ(hostfs_session(t.files(), kHost), h.home());
  EXPECT_EQ(t.starts(), 1);

  // The home folder could be answered from the record, but a real request needs a session and so
  // causes the second start.
  ASSERT_TRUE(hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false));
  EXPECT_EQ(t.starts(), 2);
  EXPECT_TRUE(lookup_host_link(t.files(), kHost).up);
  EXPECT_FALSE(lookup_host_link(t.files(), kHost).reconnecting);
}

TEST(HostfsClient, FailedStartIsHeldFourSeconds) {
  TempHome h;
  testing::FakeClock clock;
  // The transport is given the fake clock, so the hold is measured on it and the test can step to
  // its exact end without sleeping.
  LocalTransport t(h.home(), clock.now());
  t.fail_starts();
  auto first = hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false);
  // The reason already begins with "offline:"; the record keeps it without.
  EXPECT_EQ(first, std::unexpected(Failure(ErrorCode::not_connected, "offline: " + kHost + " dropped the link")));
  HostLink link = lookup_host_link(t.files(), kHost);
  EXPECT_EQ(link.error, kHost + " dropped the link");
  EXPECT_FALSE(link.up);
  // A host that has never been up is not reconnecting, however its start failed.
  EXPECT_FALSE(link.reconnecting);
  EXPECT_EQ(t.starts(), 1);

  // One millisecond before the hold ends the call fails without trying a start, so the count stays
  // at 1. The sentence differs from the first failure: it says the host is not reachable and puts
  // the recorded reason in brackets.
  clock.advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false),
            std::unexpected(Failure(ErrorCode::not_connected,
                                    "offline: " + kHost + " is not reachable (" + kHost + " dropped the link)")));
  EXPECT_EQ(t.starts(), 1);

  // This makes 4000 ms in all, and the hold no longer applies at exactly that age. Starts are made
  // to work again before the next call, which then succeeds and clears the recorded error.
  clock.advance(std::chrono::milliseconds(1));
  t.set(h.home());
  EXPECT_TRUE(hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false));
  EXPECT_EQ(t.starts(), 2);
  link = lookup_host_link(t.files(), kHost);
  EXPECT_TRUE(link.up);
  EXPECT_FALSE(link.error.has_value());
}

TEST(HostfsClient, UpThenFailedStartShowsReconnecting) {
  TempHome h;
  LocalTransport t(h.home());
  int pid = service_pid(t.files(), kHost);
  // Starts are made to fail before the service is killed, so that nothing can bring the link back
  // between the two steps.
  t.fail_starts();
  kill_service(t.files(), kHost, pid);
  EXPECT_FALSE(hostfs_call(t.files(), kHost, Json{{"op", "hello"}}, {}, false));
  Json link = host_link_json(lookup_host_link(t.files(), kHost));
  EXPECT_EQ(link["up"], false);
  // This is the difference from a first start that fails: the link has been up once, so it shows
  // as reconnecting even though the restart failed and left an error.
  EXPECT_EQ(link["reconnecting"], true);
  EXPECT_EQ(link["error"], kHost + " dropped the link");
  EXPECT_EQ(link["rtt_ms"], nullptr);
  EXPECT_EQ(link["home"], h.home());
}

TEST(HostfsClient, OfflineAnswersComeFromTheCache) {
  TempHome h;
  h.write("src/a.txt", "A");
  // 9 << 20 is 9437184 bytes, above the 8388608 bytes that the cache takes for one body.
  h.write("src/big.bin", std::string(9 << 20, 'b'));
  LocalTransport t(h.home());
  Json stat_a = {{"op", "stat"}, {"paths", {"~/src/a.txt"}}};
  Json stat_b = {{"op", "stat"}, {"paths", {"~/src/b.txt"}}};
  Json big = {{"op", "read"}, {"path", "~/src/big.bin"}};
  // The last argument turns the cache on for a call. These three calls set up one answer that is
  // kept and two that are not: stat_b is asked without the flag, and big is too large.
  ASSERT_TRUE(hostfs_call(t.files(), kHost, stat_a, {}, true));
  ASSERT_TRUE(hostfs_call(t.files(), kHost, stat_b, {}, false));
  auto big_first = hostfs_call(t.files(), kHost, big, {}, true);
  ASSERT_TRUE(big_first);
  EXPECT_EQ(big_first->body.size(), 9u << 20);

  int pid = service_pid(t.files(), kHost);
  t.fail_starts();
  kill_service(t.files(), kHost, pid);

  auto kept = hostfs_call(t.files(), kHost, stat_a, {}, true);
  ASSERT_TRUE(kept) << kept.error();
  // No service can be started now, so this is the answer stored by the first call.
  EXPECT_EQ(kept->head["items"][0]["exists"], true);
  // Not stored: asked without the cache, and a body above 8 MiB.
  EXPECT_EQ(hostfs_call(t.files(), kHost, stat_b, {}, true).error().code, ErrorCode::not_connected);
  EXPECT_EQ(hostfs_call(t.files(), kHost, big, {}, true).error().code, ErrorCode::not_connected);
  // Without the flag the cache is not asked, nor inside a fresh-calls scope.
  EXPECT_EQ(hostfs_call(t.files(), kHost, stat_a, {}, false).error().code, ErrorCode::not_connected);
  {
    FreshHostCalls fresh;
    EXPECT_EQ(hostfs_call(t.files(), kHost, stat_a, {}, true).error().code, ErrorCode::not_connected);
  }
  // Once the fresh-calls scope has ended the same request is answered again, so the calls made
  // without the cache did not remove the stored answer.
  EXPECT_TRUE(hostfs_call(t.files(), kHost, stat_a, {}, true));
}

// ---- through the ssh test rig

const std::string kRig = SshRig::kAlias;

// Every test starts with no link records or cached answers of its own.
struct CleanClient {
  ondrel::HostFileService host_files;
};

// The rig's ssh configuration with `alias` sent to the port where nothing
// listens, as if the host's sshd were stopped.
fs::path config_with_host_gone(const SshRig& rig, const std::string& alias) {
  std::ifstream in(rig.config_file());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The refused alias's port.
  size_t refused = text.find(std::string("Host ") + SshRig::kRefused);
  size_t port_at = text.find("Port ", refused);
  // The 5 is the length of "Port ". For "Port 2201" at offset 100 the line ends at 109, so four
  // characters are taken from offset 105.
  std::string refused_port = text.substr(port_at + 5, text.find('\n', port_at) - port_at - 5);
  std::string block = "Host " + alias;
  // The space after the alias keeps the search from stopping at a longer alias that begins the
  // same way.
  size_t at = text.find(block + " ");
  size_t line = text.find("Port ", at);
  text.replace(line + 5, text.find('\n', line) - line - 5, refused_port);
  fs::path out = rig.root() / "ssh_config_host_gone";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is used. The rig's own configuration file is left as it was.
  std::ofstream(out, std::ios::trunc) << text;
  fs::permissions(out, fs::perms(0600));
  return out;
}

TEST(HostfsRig, ServesTheHostThroughSshd) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs";
  // printf writes no final newline, so a.txt is exactly 3 bytes, the size checked below. Only app
  // gets a .git folder, which tells the two listed folders apart.
  rig->host_bash("mkdir -p " + dir + "/app/.git " + dir + "/lib && printf 'abc' > " + dir + "/app/a.txt");

  auto hello = hostfs_call(clean.host_files, kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->head["home"], rig->home());
  HostLink link = lookup_host_link(clean.host_files, kRig);
  EXPECT_TRUE(link.up);
  EXPECT_TRUE(link.rtt_ms.has_value());
  EXPECT_EQ(link.home, rig->home());

  auto wrote = hostfs_call(clean.host_files, kRig, Json{{"op", "write"}, {"path", dir + "/app/b.txt"}}, "written",
                           false);
  ASSERT_TRUE(wrote) << wrote.error();
  // Answers come in the order of the paths. /etc/passwd lies outside what the service serves, so
  // it is reported as not existing rather than failing the other two.
  auto stats = stat_paths(clean.host_files, kRig, {dir + "/app/a.txt", dir + "/app/none", "/etc/passwd"});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_TRUE(stats[0].file);
  EXPECT_EQ(stats[0].size, 3u);
  EXPECT_FALSE(stats[1].exists);
  EXPECT_FALSE(stats[2].exists);
  EXPECT_EQ(read_file_capped(clean.host_files, kRig, dir + "/app/b.txt", kNoCap).value()->data(),
            std::string("written"));

  auto listing = list_folder(clean.host_files, dir, kRig);
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->dirs.size(), 2u);
  EXPECT_EQ(listing->dirs[0].name, "app");
  EXPECT_TRUE(listing->dirs[0].git);
  EXPECT_FALSE(listing->dirs[1].git);
  auto src = list_folder(clean.host_files, "~/src", kRig);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->path, rig->home() + "/src");
  // The src folder in the home is the top of what can be browsed, so it has no parent to go up to.
  EXPECT_FALSE(src->parent.has_value());

  // The process id keeps test runs at the same time out of each other's cache folder.
  const fs::path data = fs::path(::testing::TempDir()) / ("hostfs-rig-data-" + std::to_string(::getpid()));
  auto copy = cache_remote_file(clean.host_files, data, kRig, dir + "/app/a.txt", 1024);
  ASSERT_TRUE(copy) << copy.error();
  std::ifstream in(*copy);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "abc");
  std::error_code ec;
  fs::remove_all(data, ec);
}

TEST(HostfsRig, KilledServiceFailsWaitingRequestsAndReconnects) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs-kill";
  // A git first on the service's PATH that sleeps before the real one runs.
  // Each run first adds a line to the folder's git-starts.
  const std::string starts = dir + "/git-starts";
  // The single quotes keep "$@" from being expanded while the script is written. The script calls
  // the real git by its full path, since a search of the PATH would find the script again. Old
  // git-starts lines are removed first because they would be counted as requests.
  rig->host_bash("mkdir -p " + dir + " ~/.local/bin && rm -f " + starts + " && printf '#!/bin/sh\\necho run >> " +
                 starts + "\\nsleep 5\\nexec /usr/bin/git \"$@\"\\n' > ~/.local/bin/git && chmod 700 ~/.local/bin/git");
  // A failed ASSERT returns from the test at once. The destructor still removes the script, which
  // would otherwise slow git for everything that later uses this home folder.
  struct RemoveSlowGit {
    SshRig* rig;
    ~RemoveSlowGit() { rig->host_bash("rm -f ~/.local/bin/git"); }
  } remove_slow_git{rig};
  auto hello = hostfs_call(clean.host_files, kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(hello) << hello.error();
  int pid = hello->head["pid"].get<int>();

  // Slow git requests wait until the service goes.
  std::vector<std::future<HostfsResult>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return hostfs_call(clean.host_files, kRig, Json{{"op", "git"}, {"cwd", dir}, {"args", {"log"}}}, {}, false);
    }));
  // Every request is in the service, waiting on its git.
  ASSERT_TRUE(eventually(
      [&] {
        // Until the first git runs there is no file, so the error is hidden and the command made
        // to succeed with empty output, which counts as zero runs.
        const std::string runs = rig->host_bash("cat " + starts + " 2>/dev/null || true");
        return std::count(runs.begin(), runs.end(), '\n') >= 3;
      },
      std::chrono::seconds(4), std::chrono::milliseconds(50)));
  // The wait above gives up after 4 s and each git sleeps for 5, so the requests are still
  // unanswered when the service dies. The pid belongs to the host, so the signal is sent there.
  rig->host_bash("kill -9 " + std::to_string(pid));
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, "offline: " + kRig + " dropped the link");
  }
  wait_until_down(clean.host_files, kRig);
  Json link = host_link_json(lookup_host_link(clean.host_files, kRig));
  EXPECT_EQ(link["up"], false);
  EXPECT_EQ(link["reconnecting"], true);

  auto again = hostfs_call(clean.host_files, kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->head["pid"].get<int>(), pid);
  EXPECT_TRUE(lookup_host_link(clean.host_files, kRig).up);
  EXPECT_FALSE(lookup_host_link(clean.host_files, kRig).reconnecting);
}

TEST(HostfsRig, UnreachableHostAnswersFromTheCache) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs-cache";
  rig->host_bash("mkdir -p " + dir + " && printf 'kept' > " + dir + "/f.txt");
  // This call and the read after it store the answers that the offline half depends on. The later
  // calls repeat the same path, and the read also the same limit of 100.
  auto before = stat_paths(clean.host_files, kRig, {dir + "/f.txt"});
  ASSERT_TRUE(before[0].exists);
  auto read = read_file_with_cache(clean.host_files, kRig, dir + "/f.txt", 100);
  ASSERT_TRUE(read) << read.error();

  // The host's sshd goes away: the shared connection closes and new ones
  // are refused.
  set_ssh_config_file(config_with_host_gone(*rig, kRig).string());
  // The configuration already points at the refused port. Closing the connection first would let a
  // reconnect in between still reach the real sshd.
  close_host_master(kRig);
  wait_until_down(clean.host_files, kRig);

  auto kept = hostfs_read_items(clean.host_files, kRig, {dir + "/f.txt"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE((*kept)[0].exists);
  EXPECT_EQ((*kept)[0].size, 4u);
  // This path was never asked while the host was up, so there is nothing to answer with and the
  // connection failure comes through.
  auto other = hostfs_read_items(clean.host_files, kRig, {dir + "/other.txt"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::not_connected) << other.error();
  auto bytes = read_file_capped(clean.host_files, kRig, dir + "/f.txt", 100);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(**bytes, "kept");
  HostLink link = lookup_host_link(clean.host_files, kRig);
  EXPECT_FALSE(link.up);
  EXPECT_TRUE(link.error.has_value());

  // The test pointed ssh at the altered configuration, so the rig's own is put back for the tests
  // that follow.
  rig->use();
}

}  // namespace
}  // namespace ondrel
