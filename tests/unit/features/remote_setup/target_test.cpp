// Reading what the person types as a set-up target, host names from text,
// git remote addresses, forge host keys and the home folder helpers.
#include "features/remote_setup/target.hpp"

#include <gtest/gtest.h>

#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

constexpr const char* kPortSentence = "The port must be a number from 1 to 65535.";
constexpr const char* kUserSentence = "The user name has characters ssh does not accept.";
constexpr const char* kHostSentence = "Type an alias from ~/.ssh/config or user@host (optionally :port).";

TEST(SetupTarget, ReadsUserHostAndPort) {
  auto t = parse_setup_target("  ssh://ssh://ana@build-01:2222 \n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->dest, "ana@build-01");
  EXPECT_EQ(t->host, "build-01");
  EXPECT_EQ(t->user, "ana");
  EXPECT_EQ(t->port, 2222);
  EXPECT_EQ(t->to_json().dump(), R"({"dest":"ana@build-01","port":2222,"user":"ana","host":"build-01"})");

  auto alias = parse_setup_target("build-01");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->to_json().dump(), R"({"dest":"build-01","port":null,"user":null,"host":"build-01"})");

  EXPECT_EQ(parse_setup_target("h:+22")->port, 22);
  EXPECT_EQ(parse_setup_target("h:00022")->port, 22);
}

TEST(SetupTarget, RefusesWithTheSentenceOfTheFirstFailingCheck) {
  const std::string user32(32, 'u');
  const std::string host100(100, 'h');
  const struct {
    std::string typed;
    const char* sentence;
  } cases[] = {
      {"", kHostSentence},
      {"h:", kPortSentence},
      {"h:0", kPortSentence},
      {"h:65536", kPortSentence},
      {"h:22a", kPortSentence},
      {"::1", kHostSentence},  // splits at its last colon, then fails the host test
      {"@h", kUserSentence},
      {std::string(33, 'u') + "@h", kUserSentence},
      {"-u@h", kUserSentence},
      {"a b@h", kUserSentence},
      {"a@b@h", kHostSentence},                 // the host keeps the second "@"
      {user32 + "@" + host100, kHostSentence},  // both parts pass, the dest is too long
      {".h", kHostSentence},
      {"-h", kHostSentence},
      {"h;rm -rf", kHostSentence},
  };
  for (const auto& c : cases) {
    auto t = parse_setup_target(c.typed);
    ASSERT_FALSE(t) << c.typed;
    EXPECT_EQ(t.error(), c.sentence) << c.typed;
  }
}

TEST(HostNameOk, AcceptsNamesAndRefusesEverythingElse) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "build_01", "10.0.0.5", "name.", "123", std::string(253, 'a')})
    EXPECT_TRUE(host_name_ok(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".a", "-a", "a b", std::string(254, 'a'), "a/b", "[::1]"})
    EXPECT_FALSE(host_name_ok(bad)) << bad;
}

TEST(GitUrl, ReadsEveryForm) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    std::optional<uint16_t> port;
  } cases[] = {
      {"git@build-01:team/app.git", "ssh", "build-01", "team/app", std::nullopt},
      {"https://me:secret@example.org/team/app.git/", "https", "example.org", "team/app", std::nullopt},
      {"ssh://git@example.org:2222/team/app.git", "ssh", "example.org", "team/app", 2222},
      {"ssh://git@example.org:xx/team/app.git", "ssh", "example.org", "team/app", std::nullopt},
      {"https://example.org/team/app.git", "https", "example.org", "team/app", std::nullopt},
      {"https://example.org/team/app.git.git", "https", "example.org", "team/app", std::nullopt},
      {"http://example.org/", "https", "example.org", "", std::nullopt},
      {"https://example.org//team/app", "https", "example.org", "/team/app", std::nullopt},
      {"ssh://example.org//team/app", "ssh", "example.org", "/team/app", std::nullopt},
      {"git@example.org:/team/app", "ssh", "example.org", "team/app", std::nullopt},
      {"ssh://example.org/team/app.git/", "ssh", "example.org", "team/app.git/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = read_git_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"https://example.org", "no-colon-here", "https://[::1]/x", "-h:x", "file:///x"})
    EXPECT_FALSE(read_git_url(bad)) << bad;
}

TEST(ForgeForKey, KnowsThePublishedKeysOnTheirHostsOnly) {
  const std::string github = "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU";
  EXPECT_EQ(forge_for_key("github.com", github), "GitHub");
  EXPECT_EQ(forge_for_key("ssh.github.com", github), "GitHub");
  EXPECT_EQ(forge_for_key("gitlab.com", "SHA256:eUXGGm1YGsMAS7vkcx6JOJdOGHPem5gQp4taiCfCLB8"), "GitLab.com");
  EXPECT_FALSE(forge_for_key("evilgithub.com", github));
  EXPECT_FALSE(forge_for_key("github.com", "SHA256:+diY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU"));
  EXPECT_FALSE(forge_for_key("github.com", github + "A"));
}

TEST(SetupHome, ExpandsOnlyALeadingTildeSlash) {
  testing::Sandbox sb;
  testing::EnvGuard env("HOME", "/home/ana");
  EXPECT_EQ(expand_home("~/x"), "/home/ana/x");
  EXPECT_EQ(expand_home("~x"), "~x");
  EXPECT_EQ(expand_home("~"), "~");
  EXPECT_EQ(expand_home("/etc/x"), "/etc/x");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(expand_home("~/x"), "x");
}

TEST(FindProgram, ReadsPathEntriesAsTheShellWritesThem) {
  testing::Sandbox sb;
  testing::write_text(sb.root / "bin" / "tool", "");
  testing::EnvGuard env("PATH", "relative/bin: \"" + (sb.root / "bin").string() + "/\"");
  EXPECT_EQ(find_program("tool"), (sb.root / "bin" / "tool").string());
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_program("ssh"), "/usr/bin/ssh");
}

}  // namespace
}  // namespace ondrel
