/*
 * Covers the reading of remote addresses, from host and forge kind to owner and repository, then
 * the checks on branch names and paths, and last the lookups that run against real repositories.
 * The address tests are tables of pure input and output. The repository tests build a sandbox
 * repository step by step, so an expectation there depends on the git commands run before it.
 */
#include "features/git/repo_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/git/forge_remote.hpp"
#include "git_fixture.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;

// Flattens the variant into one line whose first word names the alternative, so the table below
// can hold plain strings. The last branch takes whatever type is left, so a further alternative
// without the same fields would fail to compile here.
std::string describe(const std::optional<ForgeRemote>& f) {
  if (!f) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BitbucketCloud>) return "cloud " + v.workspace + " " + v.repo;
        else if constexpr (std::is_same_v<T, BitbucketServer>)
          return "server " + v.base_url + " " + v.host + " " + v.project + " " + v.repo;
        else if constexpr (std::is_same_v<T, AzureDevOps>)
          return "azure " + v.organization + " " + v.project + " " + v.repo + " " + v.host;
        else return "gitea " + v.base_url + " " + v.host + " " + v.owner + " " + v.repo;
      },
      *f);
}

// Some rows differ in a single detail. An Azure address without a project uses the repository's
// name for both, so org/_git/app gives "org app app". "v3" and "DefaultCollection" count in that
// exact spelling: "V3" is refused, and "defaultcollection" is taken for a project.
TEST(ForgeRemote, ReadsEachForgeAndRefusesTheRest) {
  // Ports are treated by scheme. An http or https port stays in the base URL, as with :3000, while
  // an ssh port says nothing about the web address and is dropped, so ssh on :2222 becomes plain
  // https. Port 7999 marks a Bitbucket server, whereas the similar address on port 22 is not
  // recognised. Malformed ports, "..", empty path parts and "%2F" lead to "none".
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"git@bitbucket.org:team/app.git", "cloud team app"},
      {"git@bitbucket.org:team/app.git/", "cloud team app"},
      {"https://ann:pw@bitbucket.org/team/app.git", "cloud team app"},
      {"ssh://git@altssh.bitbucket.org:443/team/app.git", "cloud team app"},
      {"https://dev.azure.com/org/_git/app", "azure org app app dev.azure.com"},
      {"https://dev.azure.com/org/proj/_git/app", "azure org proj app dev.azure.com"},
      {"git@dev.azure.com:org/_git/app", "none"},
      {"git@ssh.dev.azure.com:v3/org/proj/app", "azure org proj app dev.azure.com"},
      {"git@ssh.dev.azure.com:V3/org/proj/app", "none"},
      {"https://org.visualstudio.com/DefaultCollection/proj/_git/app", "azure org proj app org.visualstudio.com"},
      {"https://org.visualstudio.com/defaultcollection/_git/app",
       "azure org defaultcollection app org.visualstudio.com"},
      {"http://gitea.example.com:3000/o/r.git", "gitea http://gitea.example.com:3000 gitea.example.com:3000 o r"},
      {"ssh://git@gitea.example.com:2222/o/r.git", "gitea https://gitea.example.com gitea.example.com o r"},
      {"git@codeberg.org:o/r.git", "gitea https://codeberg.org codeberg.org o r"},
      {"ssh://git@code.example.com:7999/proj/r.git", "server https://code.example.com code.example.com proj r"},
      {"ssh://git@git.example.com:22/proj/r.git", "none"},
      {"https://h.example.com/bitbucket/scm/proj/r.git", "server https://h.example.com/bitbucket h.example.com proj r"},
      {"https://h.example.com/scm/proj/r/extra", "none"},
      {"git@github.com:o/r.git", "none"},
      {"/srv/repo.git", "none"},
      {"file:///srv/o/r", "none"},
      {"https://bitbucket.org/te am/r", "none"},
      {"https://gitea.x:123456/o/r", "none"},
      {"https://gitea.x:/o/r", "none"},
      {"https://-gitea.x/o/r", "none"},
      {"https://gitea.x/o/../r", "none"},
      {"https://gitea.x/o//r", "none"},
      {"https://gitea.x/o%2Fr/x", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_forge_remote(c.url)), c.want) << c.url;
}

TEST(RepoFacts, HostsAndForgeKinds) {
  // The host comes back in lower case, without user or port. Text with no separator is taken as
  // the host itself, and letters outside ASCII are lowered too.
  EXPECT_EQ(remote_host("git@GitHub.com:o/r.git"), "github.com");
  EXPECT_EQ(remote_host("https://u:p@Host.Example:8443/x"), "host.example");
  EXPECT_EQ(remote_host("LOCALNAME"), "localname");
  EXPECT_EQ(remote_host("git@BÜRO.Example:o/r.git"), "büro.example");
  EXPECT_EQ(forge_kind_of_remote("https://gitlab.corp.example/g/p.git"), "gitlab");
  // A host containing both words counts as "github", so that test has to come before the one for
  // "gitlab".
  EXPECT_EQ(forge_kind_of_remote("git@my-github-gitlab.example:o/r"), "github");
  EXPECT_EQ(forge_kind_of_remote("git@bitbucket.org:t/r.git"), "bitbucket");
  EXPECT_EQ(forge_kind_of_remote("https://dev.azure.com/o/_git/r"), "azure");
  EXPECT_EQ(forge_kind_of_remote("https://codeberg.org/o/r"), "gitea");
  EXPECT_EQ(forge_kind_of_remote("/srv/r.git"), "other");
}

TEST(RepoFacts, BranchNameCheck) {
  // 249 characters is the longest name accepted; 250 is refused below. The check is narrower than
  // git's own rules: git would allow "é" or "%" in a branch name.
  for (const std::string& good : std::vector<std::string>{"feature/x", "a@b", "v1.2+x_y-z", std::string(249, 'b')})
    EXPECT_TRUE(is_valid_branch_name(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "+x", "a..b", "caf\xc3\xa9", "a b", "a%b", "a'b", std::string(250, 'b')})
    EXPECT_FALSE(is_valid_branch_name(bad)) << bad;
}

TEST(RepoFacts, PathSuffix) {
  EXPECT_EQ(strip_path_suffix("/r/src/", ""), "/r/src");
  // The suffix is matched as whole path parts, with either kind of slash and with a trailing one
  // ignored. "/r/xsrc" ends in "src" but has no such part, and "/src" would leave nothing, so both
  // give no value.
  EXPECT_EQ(strip_path_suffix("/r/src/a", "src/a/"), "/r");
  EXPECT_EQ(strip_path_suffix("C:\\r\\src", "src"), "C:\\r");
  EXPECT_EQ(strip_path_suffix("/r/xsrc", "src"), std::nullopt);
  EXPECT_EQ(strip_path_suffix("/r/other", "src"), std::nullopt);
  EXPECT_EQ(strip_path_suffix("/src", "src"), std::nullopt);
}

TEST(RepoFacts, RemotesDefaultBranchAndGitlabProject) {
  GitSandbox s;
  s.sh(
      "git init -q r && cd r && git commit -q --allow-empty -m one\n"
      "git remote add upstream git@gitlab.example.com:group/sub/proj.git\n"
      "git remote add origin https://ann:pw@github.com/o/r.git\n"
      "git update-ref refs/remotes/origin/master HEAD\n");
  const std::string r = s.path("r").string();
  Json remotes = list_remotes(r);
  ASSERT_EQ(remotes.size(), 2u);
  // The list masks the login as "***", while forge_remote_url below returns the address with the
  // password still in it. That second value must not be shown or logged. Origin also comes first
  // although upstream was added before it.
  EXPECT_EQ(remotes[0].dump(),
            R"({"name":"origin","url":"https://***@github.com/o/r.git","host":"github.com","kind":"github"})");
  EXPECT_EQ(remotes[1]["name"], "upstream");
  EXPECT_EQ(remotes[1]["kind"], "gitlab");
  EXPECT_EQ(forge_remote_url(r, "github"), "https://ann:pw@github.com/o/r.git");
  EXPECT_EQ(forge_remote_url(r, "azure"), std::nullopt);
  // The result is a ready piece of a shell command, with its leading space and quotes, and it
  // keeps the subgroup.
  EXPECT_EQ(glab_repo_arg(r), " -R 'group/sub/proj'");

  // Nothing has set origin/HEAD yet, so the branch is guessed from the refs that exist. The steps
  // below fix the order: "main" beats "master", and origin/HEAD beats both, even for a name
  // containing a slash.
  EXPECT_EQ(default_branch(r, remotes), "master");
  s.sh("git update-ref refs/remotes/origin/main HEAD", "r");
  EXPECT_EQ(default_branch(r, remotes), "main");
  s.sh(
      "git update-ref refs/remotes/origin/release/2024 HEAD\n"
      "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/release/2024",
      "r");
  EXPECT_EQ(default_branch(r, remotes), "release/2024");
  EXPECT_EQ(default_branch(r, Json::parse(R"([{"name":"up%stream"}])")), std::nullopt);
  EXPECT_EQ(default_branch(r, Json::array()), std::nullopt);

  // A path of one part names no project inside a group, so no -R argument is added.
  s.sh("git remote set-url upstream 'https://gitlab.example.com/one'", "r");
  EXPECT_EQ(glab_repo_arg(r), "");
}

TEST(RepoFacts, RepositoryTopAndOrigin) {
  GitSandbox s;
  s.sh("git init -q r && mkdir -p r/sub/deeper && touch file && ln -s r link");
  EXPECT_EQ(git_repo_root(s.path("r").string() + "/"), s.path("r").string());
  EXPECT_EQ(git_repo_root(s.path("r/sub/deeper").string()), s.path("r").string());
  EXPECT_EQ(git_repo_root(s.path("link/sub").string()), s.path("link").string());  // the folder's own spelling
  EXPECT_EQ(git_repo_root(s.root.string()), std::nullopt);
  EXPECT_EQ(git_repo_root(s.path("file").string()), std::nullopt);
  EXPECT_EQ(git_repo_root(""), std::nullopt);
  // The length of 2 keeps the NUL in the string. A C path call would stop at it and see the valid
  // folder "r", so such a path has to be refused beforehand.
  EXPECT_EQ(git_repo_root(s.path("r").string() + std::string("\0x", 2)), std::nullopt);

  // A missing folder and a repository without origin give the same error, so callers cannot tell
  // them apart by it.
  EXPECT_EQ(git_origin(s.path("r").string()), std::unexpected(std::string("no origin")));
  EXPECT_EQ(git_origin(s.path("missing").string()), std::unexpected(std::string("no origin")));
  s.sh("git remote add origin https://example.com/r.git", "r");
  EXPECT_EQ(git_origin(s.path("r").string()), "https://example.com/r.git");
}

}  // namespace
}  // namespace ondrel::git
