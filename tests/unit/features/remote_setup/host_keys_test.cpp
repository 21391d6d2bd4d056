// Host keys: the scan lists the server's keys, and trust appends only a key
// whose fingerprint the last scan of the same target produced.
#include "features/remote_setup/host_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote_setup/connect.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

ScannedKey key(std::string line, std::string fingerprint) {
  return ScannedKey{std::move(line), "ED25519", std::move(fingerprint), std::nullopt};
}

TEST(PickScannedKey, OnlyAnExactSingleMatch) {
  std::vector<ScannedKey> keys{key("l1", "SHA256:aaa"), key("l2", "SHA256:bbb"), key("l3", "SHA256:bbb")};
  EXPECT_EQ(pick_scanned_key(keys, "SHA256:aaa"), "l1");
  EXPECT_EQ(pick_scanned_key(keys, "SHA256:AAA").error(), "That fingerprint is not the one scanned. Scan again.");
  EXPECT_EQ(pick_scanned_key(keys, "SHA256:bbb").error(), "The scan named that key twice; nothing was written.");
  EXPECT_EQ(key("l", "f").to_json().dump(), R"({"kind":"ED25519","fingerprint":"f","known_as":null})");
}

TEST(TrustHostKey, RefusesWithoutAScanAndLeavesKnownHostsAlone) {
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());
  sb.write(".ssh/known_hosts", "old\n");
  EXPECT_EQ(trust_host_key("never-scanned", "SHA256:x").error().sentence, "Scan the host key first.");
  store_host_key_scan("local:scanned", {key("scanned ssh-ed25519 AAAA", "SHA256:x")});
  EXPECT_EQ(trust_host_key("scanned", "SHA256:y").error().sentence,
            "That fingerprint is not the one scanned. Scan again.");
  EXPECT_EQ(sb.read(".ssh/known_hosts"), "old\n");
  EXPECT_EQ(trust_host_key("a b", "SHA256:x").error().sentence,
            "Type an alias from ~/.ssh/config or user@host (optionally :port).");
}

TEST(TrustHostKey, AppendsToTheRealFileBehindALinkWithABackup) {
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());
  sb.write("elsewhere/kh", "first line without end");
  sb.mkdir(".ssh");
  fs::create_symlink(sb.root / "elsewhere/kh", sb.root / ".ssh/known_hosts");
  store_host_key_scan("local:linked", {key("linked ssh-ed25519 AAAA", "SHA256:x")});
  ASSERT_TRUE(trust_host_key("linked", "SHA256:x"));
  EXPECT_TRUE(fs::is_symlink(sb.root / ".ssh/known_hosts"));
  EXPECT_EQ(sb.read("elsewhere/kh"), "first line without end\nlinked ssh-ed25519 AAAA\n");
  int backups = 0;
  for (auto& e : fs::directory_iterator(sb.root / "elsewhere"))
    if (e.path().filename().string().starts_with("kh.cloud-bak-")) {
      ++backups;
      EXPECT_EQ(testing::read_text(e.path()), "first line without end");
    }
  EXPECT_EQ(backups, 1);
  // The scan is used up.
  EXPECT_EQ(trust_host_key("linked", "SHA256:x").error().sentence, "Scan the host key first.");

  // A missing known_hosts is made with the line alone and no backup.
  testing::Sandbox fresh;
  fresh.set_env("HOME", fresh.root.string());
  store_host_key_scan("local:new", {key("new ssh-ed25519 AAAA", "SHA256:x")});
  ASSERT_TRUE(trust_host_key("new", "SHA256:x"));
  EXPECT_EQ(fresh.read(".ssh/known_hosts"), "new ssh-ed25519 AAAA\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh.root / ".ssh"), fs::directory_iterator()), 1);
}

TEST(ScanHostKeys, RefusesNamesItCannotScan) {
  testing::Sandbox sb;
  auto config = sb.write("config", "Host v6\n  HostName ::1\n");
  set_ssh_config_file(config.string());
  EXPECT_EQ(scan_host_keys("v6").error(), "The host name is not usable.");
  set_ssh_config_file(std::nullopt);
  EXPECT_EQ(scan_host_keys("").error(), "Type an alias from ~/.ssh/config or user@host (optionally :port).");
}

// The rig's three key types, trust into a linked known_hosts, and then the
// connection test gets in.
TEST(ScanHostKeys, ScanTrustThenConnect) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());
  sb.write("real/known_hosts", "");
  sb.mkdir(".ssh");
  fs::create_symlink(sb.root / "real/known_hosts", sb.root / ".ssh/known_hosts");
  auto config = sb.write("ssh_config", "Host fresh\n  HostName 127.0.0.1\n  Port " + std::to_string(rig->port()) +
                                           "\n  User " + rig->user() + "\n  IdentityFile " +
                                           rig->client_key().string() +
                                           "\n  IdentitiesOnly yes\n  IdentityAgent none\n  UserKnownHostsFile " +
                                           (sb.root / ".ssh/known_hosts").string() +
                                           "\n  GlobalKnownHostsFile /dev/null\n  CheckHostIP no\n"
                                           "  UpdateHostKeys no\n");
  set_ssh_config_file(config.string());
  struct Back {
    ~Back() { testing::SshRig::get()->use(); }
  } back;

  EXPECT_EQ(run_connection_test("fresh").diagnosis.kind, "hostkey_unknown");
  auto keys = scan_host_keys("fresh");
  ASSERT_TRUE(keys) << keys.error();
  std::vector<std::string> kinds;
  for (auto& k : *keys) {
    kinds.push_back(k.kind);
    EXPECT_TRUE(k.fingerprint.starts_with("SHA256:")) << k.fingerprint;
    EXPECT_TRUE(k.line.starts_with("[127.0.0.1]:" + std::to_string(rig->port()) + " ")) << k.line;
    EXPECT_FALSE(k.known_as);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ECDSA", "ED25519", "RSA"}));
  auto ed = std::find_if(keys->begin(), keys->end(), [](auto& k) { return k.kind == "ED25519"; });
  ASSERT_TRUE(trust_host_key("fresh", ed->fingerprint));
  EXPECT_EQ(sb.read("real/known_hosts"), ed->line + "\n");
  EXPECT_TRUE(fs::is_symlink(sb.root / ".ssh/known_hosts"));
  EXPECT_EQ(run_connection_test("fresh").diagnosis.kind, "ok");
}

// An ssh-keyscan that printed a key and then hangs is stopped at its limit;
// the one key it printed is not offered as if it were all the host has.
TEST(ScanHostKeys, AScanStoppedAtItsLimitOffersNothing) {
  testing::Sandbox sb;
  auto script = sb.write("bin/ssh-keyscan", "#!/bin/sh\necho \"127.0.0.1 $(cat " + (sb.root / "k.pub").string() +
                                                " | cut -d' ' -f1,2)\"\nexec sleep 60\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (sb.root / "k").string()).c_str()), 0);
  const std::string path = text::env_text("PATH").value_or("");
  sb.set_env("PATH", (sb.root / "bin").string() + ":" + path);
  store_host_key_scan("local:127.0.0.1", {key("earlier ssh-ed25519 AAAA", "SHA256:x")});
  auto scanned = scan_host_keys("127.0.0.1");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "ssh-keyscan did not finish within 30 s.");
  // The earlier scan is what trust still takes.
  sb.set_env("HOME", sb.root.string());
  ASSERT_TRUE(trust_host_key("127.0.0.1", "SHA256:x"));
  EXPECT_EQ(sb.read(".ssh/known_hosts"), "earlier ssh-ed25519 AAAA\n");
}

// A helper stopped at its limit fails the scan and says which one: neither
// an "ssh -G" that hangs (read as no settings) nor an ssh-keygen that hangs
// (read as a line without a key) lets the scan go on.
TEST(ScanHostKeys, AHelperStoppedAtItsLimitFailsTheScan) {
  testing::Sandbox sb;
  auto keyscan = sb.write("bin/ssh-keyscan", "#!/bin/sh\necho \"127.0.0.1 $(cat " + (sb.root / "k.pub").string() +
                                                 " | cut -d' ' -f1,2)\"\n");
  auto keygen = sb.write("bin/ssh-keygen", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(keyscan, fs::perms::owner_all);
  fs::permissions(keygen, fs::perms::owner_all);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (sb.root / "k").string()).c_str()), 0);
  const std::string path = text::env_text("PATH").value_or("");
  sb.set_env("PATH", (sb.root / "bin").string() + ":" + path);
  auto scanned = scan_host_keys("127.0.0.1");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "ssh-keygen did not finish within 10 s.");

  testing::SshConfigFor hanging(sb.write("ssh_config", "Match exec \"sleep 20\"\n  Port 2200\n").string());
  scanned = scan_host_keys("box");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "ssh -G did not finish within 10 s.");
}

TEST(ScanHostKeys, AHostThatShowsNothing) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  auto scanned = scan_host_keys(testing::SshRig::kRefused);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), std::string(testing::SshRig::kRefused) + " did not show its host key.");
}

}  // namespace
}  // namespace ondrel
