// The host file service through the real sshd of the test rig: the client
// starts the service over the host's shared connection, the helpers answer
// for the host, a killed service fails the waiting requests and an
// unreachable host answers cacheable requests from the cache.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "features/hostfs/folder_listing.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/remote/ssh.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using testing::wait_until_down;

const std::string kRig = SshRig::kAlias;

// Every test starts and ends with no link records or cached answers.
struct CleanClient {
  // The reset also runs on construction, so records left behind by an earlier test in the same
  // process cannot leak into this one.
  CleanClient() { reset(); }
  ~CleanClient() { reset(); }
  static void reset() {
    set_hostfs_transport({});
    reset_hostfs_client();
    reset_host_read_cache();
  }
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
  // The search starts at the refused alias, so it finds the first Port line after that Host line.
  // The block therefore needs a Port line of its own, or a later block's port would be taken.
  size_t port_at = text.find("Port ", refused);
  // Skips the five characters of "Port " and stops before the newline, so "Port 2222" yields
  // "2222".
  std::string refused_port = text.substr(port_at + 5, text.find('\n', port_at) - port_at - 5);
  std::string block = "Host " + alias;
  // The trailing space keeps a longer alias that begins with the same letters from matching.
  size_t at = text.find(block + " ");
  size_t line = text.find("Port ", at);
  // Only the number is replaced. The newline stays, so the following lines of the block are
  // untouched.
  text.replace(line + 5, text.find('\n', line) - line - 5, refused_port);
  fs::path out = rig.root() / "ssh_config_host_gone";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(out, std::ios::trunc) << text;
  fs::permissions(out, fs::perms(0600));
  return out;
}

TEST(HostfsRig, ServesTheHostThroughSshd) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs";
  rig->host_bash("mkdir -p " + dir + "/app/.git " + dir + "/lib && printf 'abc' > " + dir + "/app/a.txt");

  auto hello = hostfs_call(kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->head["home"], rig->home());
  // The hello call is expected to leave an up link behind, with a measured round trip and the home
  // folder the service reported.
  HostLink link = lookup_host_link(kRig);
  EXPECT_TRUE(link.up);
  EXPECT_TRUE(link.rtt_ms.has_value());
  EXPECT_EQ(link.home, rig->home());

  auto wrote = hostfs_call(kRig, Json{{"op", "write"}, {"path", dir + "/app/b.txt"}}, "written", false);
  ASSERT_TRUE(wrote) << wrote.error();
  // Answers come back in request order. The last path lies outside the home folder and is expected
  // to read as missing, so a caller cannot tell it from an absent file.
  auto stats = stat_paths(kRig, {dir + "/app/a.txt", dir + "/app/none", "/etc/passwd"});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_TRUE(stats[0].file);
  EXPECT_EQ(stats[0].size, 3u);
  EXPECT_FALSE(stats[1].exists);
  EXPECT_FALSE(stats[2].exists);
  EXPECT_EQ(read_file_capped(kRig, dir + "/app/b.txt", kNoCap).value()->data(), std::string("written"));

  auto listing = list_folder(dir, kRig);
  ASSERT_TRUE(listing) << listing.error();
  // The order is part of the check: app comes before lib, and only app carries the git mark
  // because of its .git folder.
  ASSERT_EQ(listing->dirs.size(), 2u);
  EXPECT_EQ(listing->dirs[0].name, "app");
  EXPECT_TRUE(listing->dirs[0].git);
  EXPECT_FALSE(listing->dirs[1].git);
  // The tilde is expanded on the host's side of the listing, and this folder is expected to offer
  // no parent to climb to.
  auto src = list_folder("~/src", kRig);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->path, rig->home() + "/src");
  EXPECT_FALSE(src->parent.has_value());

  auto copy = cache_remote_file(kRig, dir + "/app/a.txt", 1024);
  ASSERT_TRUE(copy) << copy.error();
  // The returned path is opened with a plain local stream, so the bytes must already be on this
  // machine.
  std::ifstream in(*copy);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "abc");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the test.
  fs::remove_all(fs::path(*copy).parent_path(), ec);
}

TEST(HostfsRig, KilledServiceFailsWaitingRequestsAndReconnects) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs-kill";
  // mkfifo fails if the name exists, so a pipe left by an interrupted run is removed first.
  rig->host_bash("mkdir -p " + dir + " && rm -f " + dir + "/fifo && mkfifo " + dir + "/fifo");
  auto hello = hostfs_call(kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(hello) << hello.error();
  int pid = hello->head["pid"].get<int>();

  // Copies from a pipe nobody writes to wait until the service goes.
  std::vector<std::future<HostfsResult>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      // The index is captured by value because the loop changes it while the threads run. It also
      // gives each copy its own target.
      return hostfs_call(kRig, Json{{"op", "copy"}, {"from", dir + "/fifo"}, {"to", dir + "/out" + std::to_string(i)}},
                         {}, false);
    }));
  // Gives the three requests time to reach the service, so that the kill finds them waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rig->host_bash("kill -9 " + std::to_string(pid));
  for (auto& w : waiting) EXPECT_EQ(w.get(), std::unexpected("offline: " + kRig + " dropped the link"));
  // The link state is read only after the drop has been recorded.
  wait_until_down(kRig);
  Json link = host_link_json(lookup_host_link(kRig));
  EXPECT_EQ(link["up"], false);
  EXPECT_EQ(link["reconnecting"], true);

  auto again = hostfs_call(kRig, Json{{"op", "hello"}}, {}, false);
  ASSERT_TRUE(again) << again.error();
  // A different process id shows that a new service answered and not the killed one.
  EXPECT_NE(again->head["pid"].get<int>(), pid);
  EXPECT_TRUE(lookup_host_link(kRig).up);
  EXPECT_FALSE(lookup_host_link(kRig).reconnecting);
  rig->host_bash("rm -f " + dir + "/fifo");
}

TEST(HostfsRig, UnreachableHostAnswersFromTheCache) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  CleanClient clean;
  std::string dir = rig->home() + "/" + rig->scratch() + "/hostfs-cache";
  rig->host_bash("mkdir -p " + dir + " && printf 'kept' > " + dir + "/f.txt");
  // The stat and the read below are made while the host still answers; they supply what the later
  // requests must find in the cache.
  auto before = stat_paths(kRig, {dir + "/f.txt"});
  ASSERT_TRUE(before[0].exists);
  auto read = read_file_with_cache(kRig, dir + "/f.txt", 100);
  ASSERT_TRUE(read) << read.error();

  // The host's sshd goes away: the shared connection closes and new ones
  // are refused.
  set_ssh_config_file(config_with_host_gone(*rig, kRig).string());
  // The configuration is switched before the connection closes, so a reconnect attempt in between
  // already meets the refused port.
  close_host_master(kRig);
  wait_until_down(kRig);

  auto kept = hostfs_read_items(kRig, {dir + "/f.txt"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE((*kept)[0].exists);
  EXPECT_EQ((*kept)[0].size, 4u);
  // This path was never asked for while the host was up, so there is nothing to fall back on and
  // the offline error comes through.
  auto other = hostfs_read_items(kRig, {dir + "/other.txt"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("offline: ")) << other.error();
  auto bytes = read_file_capped(kRig, dir + "/f.txt", 100);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(**bytes, "kept");
  HostLink link = lookup_host_link(kRig);
  EXPECT_FALSE(link.up);
  EXPECT_TRUE(link.error.has_value());

  rig->use();
}

}  // namespace
}  // namespace ondrel
