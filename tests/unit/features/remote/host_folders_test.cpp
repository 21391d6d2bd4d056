// Host folders and clones on the test sshd, with a bare origin there.
#include "features/remote/host_folders.hpp"

#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using testing::SshRig;

TEST(GitUrl, Rule) {
  for (const char* ok : {"git@host:org/repo.git", "https://h/x", "/srv/git/x.git"}) EXPECT_TRUE(is_valid_git_url(ok));
  for (const std::string& bad :
       {std::string(), std::string("-uhttps://x"), std::string("a b"), std::string("a\tb"), std::string("a\nb"),
        std::string("a\xc2\xa0"
                    "b"),
        std::string("a\xe3\x80\x80"
                    "b"),
        std::string("a\x7f"), "https://h/" + std::string(503, 'x')})
    EXPECT_FALSE(is_valid_git_url(bad)) << bad;
  EXPECT_TRUE(is_valid_git_url("https://h/" + std::string(502, 'x')));  // 512 bytes
}

// A NUL byte in a path is a bad path like any other control character:
// answered before any host is asked.
TEST(HostFolders, APathWithANulByteIsABadPath) {
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  const std::string nul("~/src/a\0b", 9);
  EXPECT_EQ(testing::call_command(d, "remote_is_dir", Json{{"alias", "box"}, {"path", nul}}).text, "null");
  auto clone = testing::call_command(d, "remote_clone", Json{{"alias", "box"}, {"url", "https://h/x"}, {"dest", nul}});
  EXPECT_FALSE(clone.ok);
  EXPECT_EQ(clone.text, nul + " is outside ~/src and ~/ondrel-orchestrator on box; the app only works there.");
}

TEST(HostFolders, IsDirOnlyInsideTheAllowedFolders) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string s = rig->scratch();
  // The scratch folder as this test leaves it, whatever ran on the host before.
  rig->host_bash(
      "mkdir -p ~/" + s + " && cd ~/" + s +
      " && rm -rf app file out inner && mkdir -p app && touch file && ln -sfn /tmp out && ln -sfn app inner");
  EXPECT_EQ(remote_is_dir_check(SshRig::kAlias, "~/" + s + "/app"), rig->home() + "/" + s + "/app");
  EXPECT_EQ(remote_is_dir_check(SshRig::kAlias, "~/" + s + "/inner"), rig->home() + "/" + s + "/app");
  EXPECT_EQ(remote_is_dir_check(SshRig::kAlias, rig->home() + "/" + s + "/app"), rig->home() + "/" + s + "/app");
  for (const std::string& none :
       {"~/" + s + "/file", "~/" + s + "/missing", "~/" + s + "/out", std::string("~/projects/app"),
        std::string("/tmp"), std::string("~/src/../etc"), std::string("-x"), "~/src/" + std::string(1019, 'a')})
    EXPECT_EQ(remote_is_dir_check(SshRig::kAlias, none), std::nullopt) << none;
  EXPECT_EQ(remote_is_dir_check(SshRig::kRefused, "~/" + s + "/app"), std::nullopt);

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  EXPECT_EQ(testing::call_command(d, "remote_is_dir", Json{{"alias", "bad alias"}, {"path", "~/src"}}).text, "null");
  EXPECT_EQ(
      testing::call_command(d, "remote_is_dir", Json{{"alias", SshRig::kAlias}, {"path", "~/" + s + "/app"}}).value(),
      rig->home() + "/" + s + "/app");
}

TEST(HostFolders, ClonesFromABareOriginOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string s = rig->scratch();
  rig->host_bash("set -e; rm -rf ~/origin.git ~/work ~/" + s + "/deep ~/" + s + "/out; mkdir -p ~/" + s +
                 "; git init -q --bare ~/origin.git; git init -q ~/work; cd ~/work; echo hi > readme; "
                 "git add readme; git -c user.name=t -c user.email=t@x commit -qm first; "
                 "git push -q ~/origin.git HEAD:refs/heads/main; git --git-dir ~/origin.git symbolic-ref HEAD "
                 "refs/heads/main; ln -sfn /tmp ~/" +
                 s + "/out");
  const std::string origin = rig->home() + "/origin.git";
  const std::string dest = "~/" + s + "/deep/clone";
  const std::string real = rig->home() + "/" + s + "/deep/clone";

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  auto cloned = testing::call_command(d, "remote_clone",
                                      Json{{"alias", SshRig::kAlias}, {"url", origin}, {"dest", dest}});
  ASSERT_TRUE(cloned.ok) << cloned.text;
  EXPECT_EQ(cloned.value(), real);
  EXPECT_EQ(rig->host_bash("cat ~/" + s + "/deep/clone/readme"), "hi\n");

  // Already a checkout: answered as it is, whatever the URL, and the
  // repository is not asked (this one cannot be reached).
  for (const std::string& url : {origin, std::string("https://example.invalid/other.git")})
    EXPECT_EQ(remote_clone_repo(SshRig::kAlias, url, dest), real) << url;

  EXPECT_EQ(remote_clone_repo(SshRig::kAlias, origin, "~/" + s + "/out/x").error(),
            "~/" + s + "/out/x is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  EXPECT_FALSE(rig->host_bash("ls /tmp/x 2>/dev/null || true").starts_with("readme"));
  EXPECT_EQ(remote_clone_repo(SshRig::kAlias, origin, "~/elsewhere").error(),
            "~/elsewhere is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  for (const char* bad : {"", "-oops", "a b"})
    EXPECT_EQ(remote_clone_repo(SshRig::kAlias, bad, dest).error(), "invalid repository URL");
  EXPECT_EQ(remote_clone_repo("bad alias", origin, "~/src/x").error(), "invalid host");
}

TEST(HostFolders, CloneFailuresAreTold) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string s = rig->scratch();
  // The host's own ssh does not know this server: an access problem.
  const std::string url = "ssh://127.0.0.1:" + std::to_string(rig->port()) + "/x.git";
  auto denied = remote_clone_repo(SshRig::kAlias, url, "~/" + s + "/a");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("rig has no access to " + url +
                                         ". Add a deploy key or a credential for the remote's own git (in a shell on "
                                         "rig), then clone again. This computer's keys are never copied. ("))
      << denied.error();
  EXPECT_NE(denied.error().find("Host key verification failed."), std::string::npos);

  // Credentials in a URL never show up in what is answered.
  auto refused = remote_clone_repo(SshRig::kAlias, "https://user:s3cret@127.0.0.1:1/x.git", "~/" + s + "/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("s3cret"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  // A transport that runs commands is left to git, which does not allow it.
  rig->host_bash("printf '#!/bin/sh\\ntouch \"$HOME/ran\"\\n' > ~/evil.sh; chmod +x ~/evil.sh");
  auto ext = remote_clone_repo(SshRig::kAlias, "ext::" + rig->home() + "/evil.sh", "~/" + s + "/c");
  ASSERT_FALSE(ext);
  EXPECT_NE(ext.error().find("not allowed"), std::string::npos) << ext.error();
  EXPECT_EQ(rig->host_bash("ls ~/ran 2>/dev/null || echo none"), "none\n");

  // An unreachable host: the ssh sentence.
  EXPECT_TRUE(
      remote_clone_repo(SshRig::kRefused, "/x.git", "~/src/x").error().starts_with("rig-refused cannot be reached"));
}

}  // namespace
}  // namespace ondrel
