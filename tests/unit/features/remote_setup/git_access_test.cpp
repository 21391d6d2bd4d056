// Git access from a host: the classification of git's errors, the key block
// and key pages, and the whole path on the rig's host against a bare
// repository reached over ssh://127.0.0.1: unknown host key, scan and
// trust, no key, the host's key authorised, reachable.
#include "features/remote_setup/git_access.hpp"

#include <gtest/gtest.h>

#include "features/remote_setup/host_installs.hpp"
#include "support/eventually.hpp"
#include "support/prepare_host.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

TEST(GitAccess, GitErrorsClassified) {
  struct Case {
    const char* url;
    int code;
    const char* err;
    const char* state;
  } cases[] = {
      {"git@github.com:a/b.git", 0, "warning: redirecting", "ok"},
      {"git@github.com:a/b.git", 128, "Host key verification failed.\ngit@github.com: Permission denied (publickey).",
       "hostkey"},
      {"https://example.com/a/b.git", 128, "fatal: Authentication failed for 'https://example.com/a/b.git/'",
       "https_auth"},
      {"http://example.com/a/b.git", 128, "fatal: Authentication failed", "https_auth"},
      {"git@example.com:a/b.git", 128, "fatal: Authentication failed", "other"},
      {"https://example.com/a/b.git", 128, "fatal: could not read Username for 'https://example.com'", "https_auth"},
      {"git@example.com:a/b.git", 128, "git@example.com: Permission denied (publickey).", "auth"},
      {"git@example.com:a/b.git", 128, "ERROR: Repository not found.", "notfound"},
      {"git@example.com:a/b.git", 128, "ssh: Could not resolve hostname example.com", "dns"},
      {"git@example.com:a/b.git", 124, "", "network"},
      {"git@example.com:a/b.git", 128, "ssh: connect to host example.com port 22: Connection refused", "network"},
      {"git@example.com:a/b.git", 128, "fatal: something odd", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_git_error(c.url, c.code, c.err).state, c.state) << c.err;

  auto hostkey = classify_git_error("git@ssh.github.com:a/b.git", 128, "Host key verification failed.");
  EXPECT_EQ(hostkey.host, "ssh.github.com");
  EXPECT_EQ(hostkey.say, "The host has never seen ssh.github.com. Check its fingerprint once.");
  auto other = classify_git_error("x", 128, "fatal: something odd");
  EXPECT_EQ(other.say, "fatal: something odd");
  EXPECT_EQ(other.detail, "fatal: something odd");
  EXPECT_EQ(other.host, "");
  // The fixed sentence stands only for an error text with no line at all;
  // a last line that is blank is still git's last line.
  const struct {
    const char* err;
    const char* say;
  } says[] = {
      {"", "git could not reach the repository."},  {"   ", ""}, {"fatal: x\n  ", ""}, {"fatal: x\n", "fatal: x"},
      {"fatal: x\r\n  fatal: y  \r\n", "fatal: y"},
  };
  for (const auto& c : says) EXPECT_EQ(classify_git_error("x", 128, c.err).say, c.say) << c.err;
  auto many = classify_git_error("x", 1, "1\n2\n3\n4\n5\n6\n7\n8\n");
  EXPECT_EQ(many.detail, "3\n4\n5\n6\n7\n8");
}

TEST(GitAccess, TokensInGitsWordsNeverComeBack) {
  EXPECT_EQ(redact_url_credentials("https://ana:tok3n@example.com/a.git"), "https://ana:***@example.com/a.git");
  EXPECT_EQ(redact_url_credentials("fatal: 'https://x:y@h/p' and https://h/q and git@h:p"),
            "fatal: 'https://x:***@h/p' and https://h/q and git@h:p");
  auto c = classify_git_error("https://ana:tok3n@example.com/a.git", 128,
                              "fatal: unable to access 'https://ana:tok3n@example.com/a.git/': odd");
  // Filed under the URL the wizard passed in, so its project's row finds it.
  EXPECT_EQ(c.url, "https://ana:tok3n@example.com/a.git");
  EXPECT_EQ(c.say.find("tok3n"), std::string::npos);
  EXPECT_EQ(c.detail.find("tok3n"), std::string::npos);
}

TEST(GitAccess, TestedUrlsAndTheirScript) {
  std::vector<std::string> urls(41, "git@h:a/b.git");
  urls.insert(urls.begin(), {"-oProxyCommand=x", "a b"});
  auto kept = testable_git_urls(urls);
  EXPECT_EQ(kept.size(), 40u);
  std::string script = git_remote_test_script({"git@h:it's.git"});
  EXPECT_NE(script.find("-- 'git@h:it'\\''s.git'"), std::string::npos) << script;
  EXPECT_NE(script.find("@@r0"), std::string::npos);
}

TEST(GitAccess, KeyBlockLinesAndKeyPages) {
  auto block = host_git_key_lines({"git-b", "Git-A", "git-a", "git-a"});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block,
            "# Added by Ondrel: the key git uses on this host without prompts\nHost Git-A git-a git-b\n"
            "    IdentityFile ~/.ssh/id_ed25519_ondrel\n");
  for (auto bad : std::vector<std::vector<std::string>>{{}, {"-x"}, {"a b"}, {"ok", "a b"}})
    EXPECT_EQ(host_git_key_lines(bad).error(), "A git server name is not usable.");

  struct Page {
    const char* url;
    const char* kind;
    const char* address;
  } pages[] = {
      {"ssh://git@ssh.github.com:443/team/app.git", "deploy", "https://github.com/team/app/settings/keys/new"},
      {"git@github.com:team/app.git", "user", "https://github.com/settings/ssh/new"},
      {"https://github.com/team//app.git", "deploy", "https://github.com/settings/ssh/new"},
      {"https://github.com/team/../app.git", "deploy", "https://github.com/settings/ssh/new"},
      {"git@gitlab.corp.example:team/app.git", "user", "https://gitlab.corp.example/-/user_settings/ssh_keys"},
      {"git@gitlab.corp.example:team/app.git", "deploy",
       "https://gitlab.corp.example/team/app/-/settings/repository#js-deploy-keys-settings"},
  };
  for (const auto& p : pages) {
    auto a = key_page_address(p.url, p.kind);
    ASSERT_TRUE(a) << p.url << ": " << a.error();
    EXPECT_EQ(*a, p.address) << p.url;
  }
  EXPECT_EQ(key_page_address("git@git.example.com:a/b.git", "user").error(),
            "The app knows the key pages of GitHub and GitLab only.");
  EXPECT_EQ(key_page_address("not a url", "user").error(), "The app knows the key pages of GitHub and GitLab only.");
}

TEST(GitAccess, KeyPageGoesToTheOpener) {
  testing::Sandbox box;
  box.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + box.path("opened").string() + "\"\n");
  fs::permissions(box.path("bin/xdg-open"), fs::perms::owner_all);
  testing::EnvGuard path("PATH", box.path("bin").string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(setup_key_page_run("git@github.com:team/app.git", "deploy"));
  ondrel::testing::eventually([&] { return !testing::read_text(box.path("opened")).empty(); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(50));
  EXPECT_EQ(testing::read_text(box.path("opened")), "https://github.com/team/app/settings/keys/new\n");
  testing::EnvGuard none("PATH", box.path("nothing").string());
  EXPECT_FALSE(setup_key_page_run("git@github.com:team/app.git", "user"));
}

TEST(GitAccess, AppendRefusesTheEndMarkerLine) {
  auto s = host_ssh_file_append("config", "Host a\nCLOUD_EOF\nrm -rf ~\n");
  ASSERT_FALSE(s);
  EXPECT_TRUE(host_ssh_file_append("config", "Host a\n  CLOUD_EOF\n").has_value());
}

// The rig's host with an ssh that reads $HOME/.ssh and a bare repository.
struct GitHost {
  explicit GitHost(SshRig& r) : rig(r) {
    testing::host_ssh_reads_home(rig);
    rig.host_bash(
        "rm -rf ~/repo.git ~/.ssh/known_hosts ~/.ssh/config ~/.ssh/id_ed25519* && git init -q --bare ~/repo.git");
    url = "ssh://" + rig.user() + "@127.0.0.1:" + std::to_string(rig.port()) + rig.home() + "/repo.git";
  }
  std::string state() {
    auto checks = host_git_remote_test(SshRig::kAlias, {url});
    EXPECT_TRUE(checks) << checks.error();
    if (!checks || checks->size() != 1) return "";
    return (*checks)[0].state + ": " + (*checks)[0].detail;
  }
  SshRig& rig;
  std::string url;
};

TEST(GitAccessOnHost, HostKeyThenAuthThenReachable) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  GitHost host(*rig);
  EXPECT_TRUE(host.state().starts_with("hostkey")) << host.state();

  EXPECT_EQ(trust_git_server_key(SshRig::kAlias, host.url, "SHA256:x").error(), "Scan the host key first.");
  auto keys = scan_git_server_keys(SshRig::kAlias, host.url);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 3u);
  const ScannedKey* ed = nullptr;
  for (const auto& k : *keys)
    if (k.kind == "ED25519") ed = &k;
  ASSERT_TRUE(ed);
  EXPECT_EQ(trust_git_server_key(SshRig::kAltAlias, host.url, ed->fingerprint).error(), "Scan the host key first.");
  EXPECT_EQ(trust_git_server_key(SshRig::kAlias, host.url, "SHA256:nope").error(),
            "That fingerprint is not the one scanned. Scan again.");
  ASSERT_TRUE(trust_git_server_key(SshRig::kAlias, host.url, ed->fingerprint));
  EXPECT_EQ(trust_git_server_key(SshRig::kAlias, host.url, ed->fingerprint).error(), "Scan the host key first.");

  EXPECT_TRUE(host.state().starts_with("auth")) << host.state();

  testing::CollectedEvents events;
  auto key = host_install(events.emitter(), SshRig::kAlias, "git_key", "git_key", host_install_pins());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->ok) << key->say;
  EXPECT_EQ(key->marks["made"], "yes");
  EXPECT_TRUE(key->marks["pub"].starts_with("ssh-ed25519 ")) << key->marks["pub"];
  EXPECT_TRUE(key->marks["fp"].starts_with("SHA256:"));
  auto again = host_install(events.emitter(), SshRig::kAlias, "git_key", "git_key", host_install_pins());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->marks.contains("made"));
  EXPECT_EQ(again->marks["pub"], key->marks["pub"]);

  std::ofstream(rig->root() / "authorized_keys", std::ios::app) << key->marks["pub"] << "\n";
  EXPECT_TRUE(host.state().starts_with("ok")) << host.state();
}

TEST(GitAccessOnHost, KnownHostsThroughALinkKeepsTheLinkAndABackup) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  GitHost host(*rig);
  rig->host_bash(
      "mkdir -p ~/elsewhere && printf 'old line' > ~/elsewhere/kh && ln -sf ../elsewhere/kh ~/.ssh/known_hosts");
  auto keys = scan_git_server_keys(SshRig::kAlias, host.url);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE(trust_git_server_key(SshRig::kAlias, host.url, (*keys)[0].fingerprint));
  EXPECT_TRUE(fs::is_symlink(rig->home() + "/.ssh/known_hosts"));
  std::string real = testing::read_text(rig->home() + "/elsewhere/kh");
  EXPECT_TRUE(real.starts_with("old line\n[127.0.0.1]:")) << real;
  EXPECT_EQ(rig->host_bash("cat ~/elsewhere/kh.cloud-bak-*"), "old line");
  EXPECT_TRUE(host.state().starts_with("auth")) << host.state();
}

TEST(GitAccessOnHost, KeyBlockWrittenOrRestoredByteForByte) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  GitHost host(*rig);
  // No config before: the block is written and takes effect.
  ASSERT_TRUE(host_git_config_write(SshRig::kAlias, {"git.example.com"}));
  std::string written = testing::read_text(rig->home() + "/.ssh/config");
  EXPECT_EQ(written, *host_git_key_lines({"git.example.com"}));
  EXPECT_EQ(testing::mode_of(rig->home() + "/.ssh/config"), 0600u);

  // An earlier line the host's ssh cannot read keeps the key from taking
  // effect: the old file comes back as it was.
  const std::string old = "Host *\n  NoSuchOption yes\n  # no line end at the end";
  rig->host_bash("printf '%s' '" + old + "' > ~/.ssh/config && chmod 640 ~/.ssh/config");
  auto r = host_git_config_write(SshRig::kAlias, {"git.example.com"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "An earlier block of the host's ~/.ssh/config overrides the key for git.example.com; nothing was kept.");
  EXPECT_EQ(testing::read_text(rig->home() + "/.ssh/config"), old);
  EXPECT_EQ(testing::mode_of(rig->home() + "/.ssh/config"), 0640u);

  // No config before and a bad name: the file is gone again.
  rig->host_bash("rm -f ~/.ssh/config");
  EXPECT_EQ(host_git_config_write(SshRig::kAlias, {"a b"}).error(), "A git server name is not usable.");
}

// The real files sit in a folder the host's user cannot write into, so no
// backup can be made: both writes quote the host's error with its line end.
TEST(GitAccessOnHost, FailedWritesQuoteTheHostsErrorAsItCame) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  GitHost host(*rig);
  rig->host_bash(
      "rm -rf ~/ro && mkdir ~/ro && : > ~/ro/kh && : > ~/ro/cfg && chmod 500 ~/ro && "
      "ln -sf ../ro/kh ~/.ssh/known_hosts && ln -sf ../ro/cfg ~/.ssh/config");
  auto keys = scan_git_server_keys(SshRig::kAlias, host.url);
  ASSERT_TRUE(keys) << keys.error();
  struct Case {
    std::string lead;
    std::expected<void, std::string> got;
  } cases[] = {
      {"The key could not be written on the host (",
       trust_git_server_key(SshRig::kAlias, host.url, (*keys)[0].fingerprint)},
      {"The host's ~/.ssh/config could not be written (", host_git_config_write(SshRig::kAlias, {"git.example.com"})},
  };
  rig->host_bash("chmod 700 ~/ro");
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.lead;
    EXPECT_TRUE(c.got.error().starts_with(c.lead + "cp: ")) << c.got.error();
    EXPECT_TRUE(c.got.error().ends_with("Permission denied\n)")) << c.got.error();
  }
}

TEST(GitAccessOnHost, ManyUrlsOneCallAndAnUnknownRepository) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  GitHost host(*rig);
  auto checks = host_git_remote_test(SshRig::kAlias, {rig->home() + "/repo.git", "-x", rig->home() + "/none.git"});
  ASSERT_TRUE(checks) << checks.error();
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ((*checks)[0].state, "ok");
  EXPECT_EQ((*checks)[1].state, "notfound");
  auto none = host_git_remote_test(SshRig::kAlias, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace ondrel
