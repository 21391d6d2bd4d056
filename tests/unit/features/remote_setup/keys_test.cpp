// This computer's key pairs: the app's key is made beside, never over, the
// person's own key, and only keys inside ~/.ssh are read.
#include "features/remote_setup/keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "features/remote_setup/alias.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

class SshKeys : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  void SetUp() override {
    sb.set_env("HOME", sb.root.string());
    sb.set_env("USER", "ana");
  }
  std::string ssh(std::string_view name) { return (sb.root / ".ssh" / name).string(); }
};

TEST_F(SshKeys, FirstIdEd25519ThenTheAppsOwnKey) {
  auto first = create_app_key();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, ssh("id_ed25519"));
  EXPECT_TRUE(first->made);
  EXPECT_TRUE(first->pub.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first->pub.find(" ana@") != std::string::npos && first->pub.ends_with(" (Ondrel)")) << first->pub;
  EXPECT_TRUE(first->fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(testing::mode_of(sb.root / ".ssh"), 0700u);
  const std::string person_key = sb.read(".ssh/id_ed25519");

  auto second = create_app_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, ssh("id_ed25519_ondrel"));
  EXPECT_TRUE(second->made);
  auto third = create_app_key();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->path, ssh("id_ed25519_ondrel"));
  EXPECT_FALSE(third->made);
  EXPECT_EQ(third->pub, second->pub);
  EXPECT_EQ(sb.read(".ssh/id_ed25519"), person_key);
}

// An ssh-keygen that wrote its files and then hangs is stopped at its limit:
// the half-made pair is not left to be handed back as the app's key.
TEST_F(SshKeys, AKeygenStoppedAtItsLimitLeavesNoKey) {
  auto stub = sb.write("bin/ssh-keygen",
                       "#!/bin/sh\nfor a; do f=$a; done\necho half > \"$f\"\necho half > \"$f.pub\"\nexec sleep 60\n");
  fs::permissions(stub, fs::perms::owner_all);
  sb.set_env("PATH", (sb.root / "bin").string() + ":/usr/bin:/bin");
  auto r = create_app_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "ssh-keygen did not finish within 30 s; no key was made.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ssh("id_ed25519"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ssh("id_ed25519.pub"))));
}

// A ~/.ssh the system will not make keeps the system's sentence, with its code.
TEST_F(SshKeys, AnSshFolderTheSystemRefusesCarriesItsCode) {
  using Step = std::function<Failure()>;
  const std::pair<const char*, Step> steps[] = {
      {"key", [] { return create_app_key().error(); }},
      {"alias", [] { return host_ssh_alias_write({"newhost", "127.0.0.1", "ana", 22, std::nullopt}).error(); }},
  };
  struct Case {
    fs::path home;
    Failure failure;
  };
  std::vector<Case> cases = {
      {testing::folder_never_there(), {ErrorCode::missing, "No such file or directory (os error 2)"}}};
  if (auto shut = testing::folder_not_writable(sb))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied (os error 13)"}});
  for (const auto& c : cases) {
    sb.set_env("HOME", c.home.string());
    for (const auto& [name, step] : steps) EXPECT_EQ(step(), c.failure) << name << " in " << c.home;
  }
}

TEST_F(SshKeys, UserUnsetIsMe) {
  sb.set_env("USER", std::nullopt);
  auto made = create_app_key();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->pub.find(" me@") != std::string::npos) << made->pub;
}

TEST_F(SshKeys, PublicKeyFromEitherPathOnlyInsideSsh) {
  sb.write(".ssh/k", "private");
  sb.write(".ssh/k.pub", "  ssh-ed25519 AAAA c  \n");
  auto by_private = public_key_info("~/.ssh/k");
  auto by_public = public_key_info("~/.ssh/k.pub");
  ASSERT_TRUE(by_private);
  ASSERT_TRUE(by_public);
  EXPECT_EQ(by_private->path, ssh("k"));
  EXPECT_EQ(by_public->path, ssh("k"));
  EXPECT_EQ(by_private->pub, "ssh-ed25519 AAAA c");
  EXPECT_FALSE(by_private->made);

  sb.write("elsewhere/k.pub", "ssh-ed25519 AAAA");
  for (const std::string& bad : std::vector<std::string>{(sb.root / "elsewhere/k").string(), ssh("../elsewhere/k"),
                                                         ssh(""), "/etc/passwd", (sb.root / ".sshx/k").string()})
    EXPECT_EQ(public_key_info(bad).error().sentence, "Only keys in ~/.ssh.") << bad;
  sb.write(".ssh/lonely", "private");
  EXPECT_EQ(public_key_info(ssh("lonely")).error().sentence, ssh("lonely.pub") + " is not there.");
  // A public file that is not text is not offered with altered bytes.
  sb.write(".ssh/latin", "private");
  sb.write(".ssh/latin.pub", "ssh-ed25519 AAAA Ren\xe9\n");
  EXPECT_EQ(public_key_info(ssh("latin")).error().sentence, ssh("latin.pub") + " is not there.");
}

}  // namespace
}  // namespace ondrel
