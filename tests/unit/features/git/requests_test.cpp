#include "features/git/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/login_env.hpp"
#include "git_fixture.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

// A repository on branch "work" with an origin on the given forge, and the
// gh/glab stand-in on the login PATH of a home folder of the test's own.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    home = s.mkdir("home");
    bin = s.mkdir("bin");
    // Both names link to one script. Scenario keys and logged arguments begin with the name used
    // for the call, "gh" or "glab".
    for (const char* name : {"gh", "glab"})
      fs::create_symlink(fs::path(ONDREL_TEST_SOURCE_DIR) / "standins/forge_cli/forge_cli.py", bin / name);
    std::string profile = "export PATH='" + bin.string() + "':\"$PATH\"\n";
    s.write("home/.bash_profile", profile);
    s.write("home/.profile", profile);
    s.set_env("HOME", home.string());
    s.set_env("SHELL", "/bin/bash");
    s.sh(
        "git init -q r && cd r && git commit -q --allow-empty -m first && git checkout -q -b work && "
        "git remote add origin https://github.com/owner/repo.git");
    r = s.path("r").string();
    // Has to follow the profile files and variables above, or the PATH remembered from an earlier
    // test would be used.
    reset_login_env_cache();
  }
  void TearDown() override { reset_login_env_cache(); }

  // Replaces the scenario. A key such as "gh pr create" selects the reply for the command that
  // begins with those words.
  void answer(const Json& scenario) { s.write("bin/forge-cli.json", json::dump(scenario)); }
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::istringstream in(testing::read_text(bin / "forge-cli-log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // Needs at least one logged run: back() on an empty vector is undefined.
  std::vector<std::string> last_argv() const { return log().back()["argv"].get<std::vector<std::string>>(); }

  GitSandbox s;
  fs::path home, bin;
  std::string r;
};

TEST_F(Requests, GitHubRequestGetsCleanTexts) {
  answer({{"gh pr create",
           {{"stdout", "Creating pull request for work into main\n\nhttps://github.com/owner/repo/pull/7.\n"}}}});
  // Leading blanks, a newline, a carriage return and too great a length, all in one title. The
  // body below does the same with CRLF, a bell character and a tab.
  std::string title = "  Fix 'the'\nlogin\r" + std::string(300, 't');
  std::string body = "line one\r\nline two\x07\n\ttabbed\n" + std::string(70000, 'b');
  // The trailing slash on the folder and the blanks around the base are part of the test; the tool
  // must receive plain "main".
  auto done = open_branch_pull_request(r + "/", "github", title, body, " main ", true);
  ASSERT_TRUE(done) << done.error();
  // The address loses the sentence's full stop, while the output keeps it and drops just the blank
  // line.
  EXPECT_EQ(done->url, "https://github.com/owner/repo/pull/7");
  EXPECT_EQ(done->output, "Creating pull request for work into main\nhttps://github.com/owner/repo/pull/7.");

  Json run = log().back();
  auto argv = run["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[3], "--title");
  // Line breaks are removed, not turned into spaces, so "'the'" and "login" join up. That part is
  // 14 characters long, which leaves 236 of the 250 for the "t"s.
  std::string want_title = "Fix 'the'login" + std::string(250 - 14, 't');
  EXPECT_EQ(argv[4], want_title);
  EXPECT_EQ(argv[5], "--body");
  const std::string& got_body = argv[6];
  // The cap applies to the cleaned body. CRLF has become a plain newline and the bell is gone, but
  // the tab has survived.
  EXPECT_EQ(got_body.size(), 60000u);
  EXPECT_TRUE(got_body.starts_with("line one\nline two\n\ttabbed\nbbb")) << got_body.substr(0, 40);
  EXPECT_EQ((std::vector<std::string>(argv.begin() + 7, argv.end())),
            (std::vector<std::string>{"--base", "main", "--draft"}));
  // Empty stdin and the three variables keep gh, glab and git from waiting for an answer that
  // nobody can type.
  EXPECT_TRUE(run["stdin_empty"].get<bool>());
  EXPECT_EQ(run["vars"]["GH_PROMPT_DISABLED"], "1");
  EXPECT_EQ(run["vars"]["GLAB_NO_PROMPT"], "1");
  EXPECT_EQ(run["vars"]["GIT_TERMINAL_PROMPT"], "0");

  // No base and no draft add nothing; output without an address gives a null url.
  answer({{"gh pr create", {{"stdout", "done\n"}}}});
  done = open_branch_pull_request(r, "github", "T", "", "  ", false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(record_text(*done), R"({"url":null,"output":"done"})");
  // Three words of command plus two each for title and body make 7. The full request above had 10,
  // with --base, its value and --draft. A base of blanks counts as none.
  EXPECT_EQ(last_argv().size(), 7u);
}

TEST_F(Requests, GitLabRequestNamesTheProjectAndTargetBranch) {
  // The project passed with -R below is read from this address, subgroup included.
  s.sh("git remote set-url origin git@gitlab.com:group/sub/proj.git", "r");
  answer(
      {{"glab mr create", {{"stdout", "!3 Title (work)\n https://gitlab.com/group/sub/proj/-/merge_requests/3\n"}}}});
  auto done = open_branch_pull_request(r, "gitlab", "It's done", "a\r\nb", "main", true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->url, "https://gitlab.com/group/sub/proj/-/merge_requests/3");
  EXPECT_EQ(last_argv(),
            (std::vector<std::string>{"glab", "mr", "create", "-R", "group/sub/proj", "--yes", "--title", "It's done",
                                      "--description", "a\nb", "--target-branch", "main", "--draft"}));
}

// Each refusal of this feature's own carries its code from where it is made.
TEST_F(Requests, RefusalsAnswerTheirSentencesInStepOrder) {
  answer({{"gh pr create",
           {{"stderr", "x\n\nmust first push the current branch\nGraphQL: No commits between main and work\n"},
            {"code", 1}}}});
  s.mkdir("plain");
  // The clone comes from an empty repository, so it has no remote branches from which a default
  // could be read. Its origin is then pointed at a web forge and HEAD is detached, which is the
  // state the last row of the table needs.
  s.sh(
      "git init -q --bare forge.git && git clone -q forge.git g 2>/dev/null && cd g && "
      "git remote set-url origin https://codeberg.org/o/g.git && git commit -q --allow-empty -m one && "
      "git checkout -q --detach");
  const std::string g = s.path("g").string();
  // The rows also pin the order of the checks. "GitHub" with base "-main" is wrong twice and gets
  // the base's refusal, so the base is checked before the kind. With no base the same spelling is
  // refused as a kind, which shows that kinds are case-sensitive.
  struct Case {
    std::string cwd, kind, title;
    std::optional<std::string> base;
    Failure want;
  } cases[] = {
      {"", "github", "T", {}, Failure(ErrorCode::no_folder, "This folder is not a git repository.")},
      {s.path("plain").string(), "github", "T", {}, Failure("This folder is not a git repository.")},
      {r, "github", " \n\r\n ", {}, Failure(ErrorCode::invalid_argument, "Give the request a title.")},
      {r, "GitHub", "T", "-main", Failure(ErrorCode::bad_base, "That base branch name cannot be used.")},
      {r, "github", "T", "a..b", Failure(ErrorCode::bad_base, "That base branch name cannot be used.")},
      {r,
       "GitHub",
       "T",
       {},
       Failure(ErrorCode::no_remote,
               "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.")},
      // gh's own words get their code from git_failure, on the way to the page.
      {r,
       "github",
       "T",
       {},
       Failure("x\nmust first push the current branch\nGraphQL: No commits between main and work")},
      {r,
       "gitea",
       "T",
       {},
       Failure(ErrorCode::no_remote, "No Bitbucket, Azure DevOps, Gitea or Forgejo remote was found.")},
      {g, "gitea", "T", {}, Failure("Check out a branch to open a pull request.")},
  };
  for (const auto& c : cases) {
    auto opened = open_branch_pull_request(c.cwd, c.kind, c.title, "", c.base, false);
    // An unexpected success is turned into a made-up failure, so it shows as a mismatch; reading
    // error() from a successful result would be undefined.
    EXPECT_EQ(opened ? Failure("<opened>") : opened.error(), c.want) << c.kind << " " << c.title;
  }

  // On a branch, the web forges go through their web API; with no login
  // kept for the host nothing is sent and nothing is claimed.
  s.sh("git checkout -q -b feature", "g");
  auto signed_out = open_branch_pull_request(g, "gitea", "T", "", "main", false);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, ErrorCode::needs_login);
  EXPECT_TRUE(signed_out.error().sentence.starts_with("No sign-in for codeberg.org: authentication required."));
  // There is no login here either, yet the answer is about the base, so a missing base is refused
  // before the sign-in is tried.
  EXPECT_EQ(open_branch_pull_request(g, "gitea", "T", "", std::nullopt, false).error(),
            Failure(ErrorCode::no_base, "Name the base branch: Ondrel does not know this remote's default branch."));

  // Removing the links takes the tools off the PATH while the cached login environment stays as it
  // was.
  fs::remove(bin / "gh");
  fs::remove(bin / "glab");
  EXPECT_EQ(open_branch_pull_request(r, "github", "T", "", {}, false).error(),
            Failure(ErrorCode::not_installed, "GitHub CLI (gh) is not installed."));
  EXPECT_EQ(open_branch_pull_request(r, "gitlab", "T", "", {}, false).error(),
            Failure(ErrorCode::not_installed, "GitLab CLI (glab) is not installed."));
}

TEST_F(Requests, StatusReadsTheToolsObjectAndIsNullOnAnyFailure) {
  // gh's reply starts with a notice line, so the reader has to find the JSON object inside the
  // output. glab's object has no title.
  answer({{"gh pr view",
           {{"stdout",
             "A new release of gh is available\n{\"number\":7,\"state\":\"MERGED\",\"title\":\"T\","
             "\"url\":\"https://github.com/owner/repo/pull/7\",\"isDraft\":false}\n"}}},
          {"glab mr view",
           {{"json",
             {{"iid", 3},
              {"state", "opened"},
              {"web_url", "https://gitlab.com/g/p/-/merge_requests/3"},
              {"draft", true}}}}}});
  auto gh = pull_request_status(r, "github");
  EXPECT_EQ(record_text(gh),
            R"({"url":"https://github.com/owner/repo/pull/7","number":7,"state":"MERGED","title":"T","draft":false})");
  EXPECT_EQ(last_argv(), (std::vector<std::string>{"gh", "pr", "view", "--json", "url,number,state,title,isDraft"}));

  s.sh("git remote set-url origin https://gitlab.com/g/p.git", "r");
  auto gl = pull_request_status(r, "gitlab");
  // The two tools name their fields differently: "iid" and "web_url" become number and url, as
  // "isDraft" became draft for gh. The state keeps each tool's own spelling, and the missing title
  // is null.
  EXPECT_EQ(
      record_text(gl),
      R"({"url":"https://gitlab.com/g/p/-/merge_requests/3","number":3,"state":"opened","title":null,"draft":true})");
  EXPECT_EQ(last_argv(), (std::vector<std::string>{"glab", "mr", "view", "-R", "g/p", "--output", "json"}));

  // A non-zero exit, output that is no JSON, an unknown kind, a folder outside a repository and a
  // detached HEAD all give the same empty answer, so a caller learns nothing about the cause.
  answer({{"gh pr view", {{"stderr", "no pull requests found for branch \"work\""}, {"code", 1}}},
          {"glab mr view", {{"stdout", "not json"}}}});
  EXPECT_FALSE(pull_request_status(r, "github"));
  EXPECT_FALSE(pull_request_status(r, "gitlab"));
  EXPECT_FALSE(pull_request_status(r, "other"));
  EXPECT_FALSE(pull_request_status(s.root.string(), "github"));
  s.sh("git remote set-url origin https://gitea.com/o/p.git && git checkout -q --detach", "r");
  EXPECT_FALSE(pull_request_status(r, "gitea"));
}

TEST(RequestTexts, FirstWebAddressAndDescriptionCleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"see https://x.org/pull/1.", "https://x.org/pull/1"},
      {"(http://h/a),.", std::nullopt},  // the word must begin with the scheme
      {"a\u00a0https://h/p),..) b", "https://h/p"},
      {"x https://.,) y https://z", "https://"},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_web_address(c.in), c.want) << c.in;
  // The escape character goes but the "[0m" after it stays, since control characters are dropped
  // one by one and not as whole sequences. The bytes c2 85 encode a control character as well.
  EXPECT_EQ(clip_text_lines("a\r\n\tb\x1b[0m\xc2\x85z", 100), "a\n\tb[0mz");
  // The limit counts characters, not bytes: 2 keeps two letters of two bytes each and does not cut
  // inside one.
  EXPECT_EQ(clip_text_lines("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace ondrel::git
