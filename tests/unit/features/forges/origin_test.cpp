#include "features/forges/origin.hpp"

#include <gtest/gtest.h>

#include "features/git/forge_remote.hpp"

namespace ondrel::forges {
namespace {

const char* kNotGitea =
    "origin (%s) is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or Forgejo server, sign in with tea "
    "login add)";

std::string not_served(const std::string& host) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kNotGitea, host.c_str());
  return buf;
}

TEST(ForgeOrigin, ReadsUrlsIntoHostPathAndKind) {
  struct Case {
    std::string url;
    std::string host, path;
    ForgeKind kind;
  };
  const Case cases[] = {
      {"git@GitHub.COM:Owner/Repo.git", "github.com", "Owner/Repo", ForgeKind::GitHub},
      {"https://user:pass@gitlab.example.org:8443/group/sub/project.git", "gitlab.example.org", "group/sub/project",
       ForgeKind::GitLab},
      {"https://github.com/owner/repo/", "github.com", "owner/repo", ForgeKind::GitHub},
      {"https://github.com/owner/repo.git/", "github.com", "owner/repo", ForgeKind::GitHub},
      {"  ssh://git@codeberg.org/me/tool.git\n", "codeberg.org", "me/tool", ForgeKind::Gitea},
      {"https://gitlab.com/a/b/c/d/e/f", "gitlab.com", "a/b/c/d/e/f", ForgeKind::GitLab},
      {"git://gitea-prod.corp/team/app", "gitea-prod.corp", "team/app", ForgeKind::Gitea},
      {"https://github.com/owner/repo.GIT", "github.com", "owner/repo.GIT", ForgeKind::GitHub},
  };
  for (const auto& c : cases) {
    auto o = parse_forge_url(c.url, {});
    ASSERT_TRUE(o) << c.url << ": " << o.error();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->path, c.path) << c.url;
    EXPECT_EQ(o->kind, c.kind) << c.url;
  }
}

TEST(ForgeOrigin, RefusesWithItsSentence) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/a/b/c", "a GitHub origin is exactly owner/repo"},
      {"https://github.example.com/a/b", not_served("github.example.com")},
      {"https://host:/a/b", "origin is not a forge URL"},
      {"https://host:8a/a/b", "origin is not a forge URL"},
      {"https://github.com", "origin is not a forge URL"},
      {"file:///srv/repo", "origin is not a forge URL"},
      {"/srv/repo", "origin is not a forge URL"},
      {"https://github.com/a b/c", "origin is not a forge URL"},
      {"", "origin is not a forge URL"},
      {"https://gitlab.com/one", "origin has no group/project path"},
      {"https://gitlab.com/a/b/c/d/e/f/g", "origin has no group/project path"},
      {"https://gitlab.com/gitlab.com/group/project", "origin's path starts with a host-like name"},
      {"https://github.com/owner//repo", "origin has no group/project path"},
      {"https://github.com./a/b", "origin has no valid host"},
      {"https://" + std::string(64, 'a') + ".com/a/b", "origin has no valid host"},
      {"https://-bad.com/a/b", "origin has no valid host"},
      {"-git@github.com:a/b", "origin is not a forge URL"},
      {"gi t@github.com:a/b", "origin is not a forge URL"},
      {"https://gitea.example/a/b/c", "a Gitea or Forgejo origin is exactly owner/repo"},
      {"https://git.example.org/a/b", not_served("git.example.org")},
  };
  for (const auto& [url, why] : cases) {
    auto o = parse_forge_url(url, {});
    ASSERT_FALSE(o) << url;
    EXPECT_EQ(o.error(), why) << url;
  }
  // In the URL form anything before the last at sign is dropped unchecked.
  EXPECT_TRUE(parse_forge_url("https://-x:@y@github.com/a/b", {}).has_value());
}

TEST(ForgeOrigin, TeaHostsCountAsGitea) {
  auto o = parse_forge_url("https://git.example.org/team/app.git", {"git.example.org"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, ForgeKind::Gitea);
}

TEST(ForgeOrigin, PathSegmentsAndEncoding) {
  EXPECT_TRUE(valid_path_segment(std::string(100, 'a')));
  EXPECT_FALSE(valid_path_segment(std::string(101, 'a')));
  for (const char* s : {"-a", "_a", ".a", "a b", "é"}) EXPECT_FALSE(valid_path_segment(s)) << s;
  EXPECT_EQ(percent_encode_bytes("feat/x y"), "feat%2Fx%20y");
  EXPECT_EQ(percent_encode_bytes("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(gitlab_project_id("group/sub/app"), "group%2Fsub%2Fapp");
  EXPECT_FALSE(git::safe_path_segments({".."}));
  EXPECT_FALSE(git::safe_path_segments({"a%2Fb"}));
  EXPECT_TRUE(git::safe_path_segments({"a.b~1"}));
}

TEST(TeaLogins, ReadsNamesAndHostsInOrder) {
  std::string config =
      "# tea\n"
      "logins:\n"
      "  - name: work\n"
      "    url: \"https://me@Git.Example.ORG:3000/sub\"\n"
      "  - url: https://codeberg.org\n"
      "      name: 'berg'\n"
      "  - name: nourl\n"
      "  - name: bare\n"
      "    url: git.example.net\n"
      "  - name: -dash\n"
      "    url: https://a.org\n"
      "  - name: \"has space\"\n"
      "    url: https://b.org\n"
      "  - name: " +
      std::string(65, 'n') +
      "\n    url: https://c.org\n"
      "  - name: " +
      std::string(64, 'n') +
      "\n    url: https://e.org\n"
      "  - url: https://noname.org\n"
      "  - name: second\n"
      "    url: https://git.example.org\n"
      "preferences:\n"
      "  - name: outside\n"
      "    url: https://d.org\n";
  // Only complete entries with a well-formed name count: a leading "-", a
  // space, 65 characters or no name at all drops the login, and its server
  // with it.
  EXPECT_EQ(parse_tea_logins(config), (std::vector<TeaLogin>{{"work", "git.example.org"},
                                                             {"berg", "codeberg.org"},
                                                             {std::string(64, 'n'), "e.org"},
                                                             {"second", "git.example.org"}}));
  EXPECT_EQ(tea_login_for_host("git.example.org", config), "work");
  for (const char* dropped : {"a.org", "b.org", "c.org", "noname.org"})
    EXPECT_FALSE(tea_login_for_host(dropped, config));
  EXPECT_FALSE(tea_login_for_host("d.org", config));
  EXPECT_TRUE(parse_tea_logins("logins: []\n  - name: a\n    url: https://a.org\n").empty());
  // A bare "-" starts no entry: its lines join the pending one, the later winning.
  auto joined = parse_tea_logins(
      "logins:\n- name: one\n  url: https://one.example\n-\n  name: two\n  url: https://two.example\n");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].name, "two");
  EXPECT_EQ(joined[0].host, "two.example");
  EXPECT_EQ(tea_login_args({"tea", "api", "-i", "user"}, "work"),
            (std::vector<std::string>{"tea", "api", "--login", "work", "-i", "user"}));
}

}  // namespace
}  // namespace ondrel::forges
