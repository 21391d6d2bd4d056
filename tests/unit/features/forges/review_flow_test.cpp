// The review commands against the fake forge, for each forge in turn: the
// whole detail answer, verdicts, the reviewed merge and self-check shots.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstring>

#include "app_api/dispatch.hpp"
#include "features/hostfs/service.hpp"
#include "forge_world.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"

namespace ondrel::forges {
namespace {

using testing::ForgeWorld;
using Argv = std::vector<std::string>;

Json answer(Argv argv, Json rest) {
  rest["argv"] = std::move(argv);
  return rest;
}

const Argv kGhView = {"gh",
                      "pr",
                      "view",
                      "7",
                      "-R",
                      "owner/repo",
                      "--json",
                      "number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,"
                      "isCrossRepository,isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments"};

Json gh_pull(uint64_t number, const std::string& base, Json comments) {
  return Json{{"number", number},
              {"title", "Add x"},
              {"body", "Does x"},
              {"url", "https://github.com/owner/repo/pull/" + std::to_string(number)},
              {"author", {{"login", "al"}}},
              {"headRefName", "feat-" + std::to_string(number)},
              {"headRefOid", testing::kHead},
              {"baseRefName", base},
              {"isCrossRepository", false},
              {"isDraft", false},
              {"labels", Json::array()},
              {"mergeable", "MERGEABLE"},
              {"reviewDecision", ""},
              {"statusCheckRollup", Json::array({{{"state", "SUCCESS"}}})},
              {"comments", std::move(comments)}};
}

Json github_world_answers(Json comments) {
  return Json::array(
      {answer(kGhView, {{"json", gh_pull(7, "main", std::move(comments))}}),
       answer({"gh", "pr", "diff", "7", "-R", "owner/repo", "--color", "never"},
              {{"stdout", "diff --git a/x.c b/x.c\n@@ -1 +1 @@\n-a\n+b\n"}}),
       answer({"gh", "api", "--hostname", "github.com", "user"}, {{"json", {{"login", "me"}}}}),
       answer({"gh", "api", "--hostname", "github.com", "repos/owner/repo"}, {{"json", {{"default_branch", "main"}}}}),
       answer({"gh", "pr", "merge", "7", "-R", "owner/repo", "--merge", "--match-head-commit", testing::kHead,
               "--delete-branch"},
              {{"stdout", "merged"}})});
}

Json accept_by(const std::string& who, const std::string& head_prefix) {
  return Json{{"body", "Review verdict: ACCEPT (head " + head_prefix + ")"},
              {"author", {{"login", who}}},
              {"createdAt", "2026-12-01T10:00:00Z"}};
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ReviewFlow, GitHubDetailInOrderAndMergeAtTheHead) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(github_world_answers(Json::array({accept_by("rev", testing::kHead.substr(0, 7))})));
  Json d = request_review_answer(host_files, std::nullopt, w.project, 7);
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"ok", "forge", "sign", "repo", "mine", "me", "mr", "description",
                                                  "files", "verdict", "verdict_by", "verdict_at", "merge_ok",
                                                  "merge_block", "under", "self_check"}));
  EXPECT_EQ(d["forge"], "github");
  EXPECT_EQ(d["sign"], "#");
  EXPECT_EQ(d["repo"], "owner/repo");
  EXPECT_EQ(d["mine"], false);
  EXPECT_EQ(d["me"], "me");
  EXPECT_EQ(d["mr"]["ref"], "#7");
  EXPECT_EQ(d["description"], "Does x");
  EXPECT_EQ(d["files"][0]["path"], "x.c");
  EXPECT_EQ(d["verdict"], "accept");
  EXPECT_EQ(d["verdict_by"], "rev");
  EXPECT_EQ(d["verdict_at"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(d["merge_ok"], true);
  EXPECT_TRUE(d["merge_block"].is_null());
  EXPECT_EQ(d["under"], Json::parse(R"({"state":"base"})"));
  EXPECT_TRUE(d["self_check"].is_null());
  EXPECT_LE(w.log().size(), 5u);

  // A sha that differs only in letter case is not the head that was read.
  std::string upper = testing::kHead;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 7, upper),
            Json::parse(R"({"ok":false,"reason":"new commits arrived since you read it: read it again"})"));
  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 7, testing::kHead),
            Json::parse(R"({"ok":true})"));
  auto argvs = w.argvs();
  size_t merges = std::count_if(argvs.begin(), argvs.end(),
                                [](const Argv& a) { return a[1] == "pr" && a[2] == "merge"; });
  EXPECT_EQ(merges, 1u);
  EXPECT_EQ(argvs.back(), (Argv{"gh", "pr", "merge", "7", "-R", "owner/repo", "--merge", "--match-head-commit",
                                testing::kHead, "--delete-branch"}));
}

TEST(ReviewFlow, TheAuthorsOwnVerdictDoesNotCountUnlessAnAgentMadeTheRequest) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(github_world_answers(Json::array({accept_by("AL", testing::kHead)})));
  Json d = request_review_answer(host_files, std::nullopt, w.project, 7);
  EXPECT_TRUE(d["verdict"].is_null());
  EXPECT_EQ(d["merge_ok"], false);
  EXPECT_EQ(d["merge_block"], "not accepted yet");
  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 7, testing::kHead)["reason"],
            "not accepted yet");

  Json agent_made = github_world_answers(Json::array({accept_by("al", testing::kHead)}));
  agent_made[0]["json"]["body"] = "Does x\n\nGenerated with [Claude Code](https://claude.com)";
  w.answers(agent_made);
  d = request_review_answer(host_files, std::nullopt, w.project, 7);
  EXPECT_EQ(d["verdict"], "accept");
  EXPECT_EQ(d["merge_ok"], true);
}

TEST(ReviewFlow, AStackedRequestIsRefusedWithoutAMergeCall) {
  HostFileService host_files;
  ForgeWorld w;
  Argv view13 = kGhView;
  view13[3] = "13";
  w.answers(Json::array(
      {answer(view13, {{"json", gh_pull(13, "feat-12", Json::array({accept_by("rev", testing::kHead)}))}}),
       answer({"gh", "api", "--hostname", "github.com", "repos/owner/repo"}, {{"json", {{"default_branch", "main"}}}}),
       answer({"gh", "pr", "list", "-R", "owner/repo", "--head", "feat-12", "--state", "open", "--limit", "20",
               "--json", "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,author"},
              {{"json", Json::array({{{"number", 12}, {"headRefName", "feat-12"}, {"baseRefName", "main"}}})}}),
       answer({"gh", "pr", "merge", "13", "-R", "owner/repo", "--merge", "--match-head-commit", testing::kHead,
               "--delete-branch"},
              {{"stdout", ""}})}));
  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 13, testing::kHead)["reason"],
            "merge #12 first: #13 is stacked on it and would merge into feat-12");
  for (const auto& a : w.argvs()) EXPECT_NE(a[2], "merge");
}

TEST(ReviewFlow, GitLabDetailSelfCheckShotsAndMerge) {
  HostFileService host_files;
  ForgeWorld w("git@gitlab.example.org:group/app.git");
  const std::string secret = "0123456789abcdef0123456789abcdef";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += "pixels";
  std::string b64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  const std::string api = "projects/group%2Fapp";
  Json notes = Json::array(
      {{{"id", 9}, {"body", "### Self-check in a browser\nby a stranger"}, {"author", {{"username", "stranger"}}}},
       {{"id", 8},
        {"body", "### Self-check in a browser\n![s](/uploads/" + secret + "/shot.png)"},
        {"author", {{"username", "ME"}}}},
       {{"id", 7},
        {"body", "Review verdict: ACCEPT (head " + testing::kHead + ")"},
        {"author", {{"username", "rev"}}}}});
  w.answers(Json::array(
      {answer({"glab", "mr", "view", "7", "-R", "group/app", "-F", "json"},
              {{"notice", "A new version of glab is available"},
               {"json",
                {{"iid", 7},
                 {"title", "T"},
                 {"sha", testing::kHead},
                 {"source_branch", "feat"},
                 {"target_branch", "main"},
                 {"has_conflicts", false},
                 {"author", {{"username", "al"}}},
                 {"description", "the change"},
                 {"head_pipeline", {{"id", 3}, {"status", "success"}, {"sha", testing::kHead}}}}}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", api + "/merge_requests/7/diffs?per_page=100&page=1"},
              {{"json",
                Json::array({{{"new_path", "a.txt"}, {"old_path", "a.txt"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}})}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org",
               api + "/merge_requests/7/notes?per_page=100&sort=desc&order_by=created_at"},
              {{"json", notes}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", "user"}, {{"json", {{"username", "me"}}}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", api}, {{"json", {{"default_branch", "main"}}}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", api + "/uploads/" + secret + "/shot.png"},
              {{"stdout_b64", b64}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", api + "/uploads/" + secret + "/page.png"},
              {{"stdout", "<!DOCTYPE html><html>sign in</html>"}}),
       answer({"glab", "api", "--hostname", "gitlab.example.org", api + "/uploads/" + secret + "/big.png"},
              {{"stdout_b64", b64}, {"huge", 9 << 20}}),
       answer({"glab", "mr", "merge", "7", "-R", "group/app", "--sha", testing::kHead, "--remove-source-branch",
               "--auto-merge=false", "--yes"},
              {{"stderr", "ERROR\n  405 Method Not Allowed \n"}, {"code", 1}})}));
  Json d = request_review_answer(host_files, std::nullopt, w.project, 7);
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["forge"], "gitlab");
  EXPECT_EQ(d["sign"], "!");
  EXPECT_EQ(d["mr"]["ref"], "!7");
  EXPECT_EQ(d["description"], "the change");
  EXPECT_EQ(d["files"][0]["added"], 1);
  EXPECT_EQ(d["verdict_by"], "rev");
  EXPECT_EQ(d["merge_ok"], true);
  EXPECT_EQ(d["self_check"]["note"], 8);
  EXPECT_EQ(d["self_check"]["by"], "ME");
  EXPECT_EQ(w.log().size(), 5u);

  EXPECT_EQ(read_self_check_shot(host_files, std::nullopt, w.project, secret, "shot.png"),
            (Json{{"ok", true}, {"png", b64}}));
  EXPECT_EQ(read_self_check_shot(host_files, std::nullopt, w.project, secret, "page.png")["reason"],
            "the forge did not answer with a PNG");
  EXPECT_EQ(read_self_check_shot(host_files, std::nullopt, w.project, secret, "big.png")["reason"],
            "the forge did not answer with a PNG");
  EXPECT_EQ(read_self_check_shot(host_files, std::nullopt, w.project, secret, "shot.PNG")["reason"],
            "not a self-check shot");
  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 7, testing::kHead)["reason"],
            "405 Method Not Allowed");
  EXPECT_EQ(w.argvs().back()[2], "merge");
}

TEST(ReviewFlow, GiteaThroughTheTeaLogin) {
  HostFileService host_files;
  ForgeWorld w("https://gitea.example.org/team/app.git");
  w.tea_login("work", "https://gitea.example.org");
  auto tea = [](std::string path) { return Argv{"tea", "api", "--login", "work", "-i", std::move(path)}; };
  Json pull = {{"number", 7},
               {"title", "T"},
               {"body", "b"},
               {"head", {{"ref", "feat"}, {"sha", testing::kHead}, {"repo", {{"id", 1}}}}},
               {"base", {{"ref", "main"}, {"repo", {{"id", 1}}}}},
               {"mergeable", true},
               {"comments", 1},
               {"user", {{"login", "al"}}}};
  Json pull8 = pull;
  pull8["number"] = 8;
  pull8["base"]["ref"] = "feat-x";
  Json others = Json::array();
  for (int i = 0; i < 50; ++i)
    others.push_back({{"number", 100 + i},
                      {"head", {{"ref", "other-" + std::to_string(i)}, {"repo", {{"id", 1}}}}},
                      {"base", {{"ref", "main"}, {"repo", {{"id", 1}}}}}});
  const std::string merge_body = R"({"Do":"merge","head_commit_id":")" + testing::kHead +
                                 R"(","delete_branch_after_merge":true})";
  const std::string verdict_text = "Review verdict: REQUEST CHANGES (head " + testing::kHead + ")\n\nReason: too big";
  w.answers(Json::array(
      {answer(tea("repos/team/app/pulls/7"), {{"status", 200}, {"json", pull}}),
       answer(tea("repos/team/app/pulls/8"), {{"status", 200}, {"json", pull8}}),
       answer(tea("repos/team/app/commits/" + testing::kHead + "/status"),
              {{"status", 200}, {"json", {{"state", "success"}, {"sha", testing::kHead}, {"total_count", 1}}}}),
       answer(tea("repos/team/app/pulls/7.diff"), {{"status", 200}, {"stdout", "diff --git a/f b/f\n@@\n+x\n"}}),
       answer(tea("repos/team/app/pulls/8.diff"), {{"status", 200}, {"stdout", ""}}),
       answer(tea("repos/team/app/issues/7/comments?limit=50&page=1"),
              {{"status", 200},
               {"json", Json::array({{{"id", 1},
                                      {"body", "Verdict: accept 0123456"},
                                      {"user", {{"login", "rev"}}},
                                      {"created_at", "c"}}})}}),
       answer(tea("repos/team/app/issues/8/comments?limit=50&page=1"), {{"status", 200}, {"json", Json::array()}}),
       answer(tea("user"), {{"status", 200}, {"json", {{"login", "me"}}}}),
       answer(tea("repos/team/app"), {{"status", 200}, {"json", {{"default_branch", "main"}}}}),
       answer(tea("repos/team/app/pulls?state=open&sort=recentupdate&limit=50"), {{"status", 200}, {"json", others}}),
       answer({"tea", "api", "--login", "work", "-i", "-X", "POST", "-d", merge_body, "repos/team/app/pulls/7/merge"},
              {{"status", 405}, {"json", {{"message", "Please try again later"}}}}),
       answer({"tea", "api", "--login", "work", "-i", "-X", "POST", "-d", json::dump(Json{{"body", verdict_text}}),
               "repos/team/app/issues/7/comments"},
              {{"status", 201}, {"json", {{"id", 2}}}})}));
  Json d = request_review_answer(host_files, std::nullopt, w.project, 7);
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["forge"], "gitea");
  EXPECT_EQ(d["verdict"], "accept");
  EXPECT_EQ(d["mr"]["pipeline"]["status"], "success");
  EXPECT_EQ(d["merge_ok"], true);
  EXPECT_EQ(d["files"][0]["path"], "f");

  EXPECT_EQ(merge_reviewed_request(host_files, std::nullopt, w.project, 7, testing::kHead)["reason"],
            "405: Please try again later");
  EXPECT_EQ(post_review_verdict(host_files, std::nullopt, w.project, 7, testing::kHead, false, "too big"),
            Json::parse(R"({"ok":true})"));
  EXPECT_EQ(post_review_verdict(host_files, std::nullopt, w.project, 7, testing::kHead.substr(1), true,
                                std::nullopt)["reason"],
            "not a head commit");

  // A full page of the repository's open requests, none of them from its
  // branch: Gitea counts the branch's own, so nothing is under it.
  Json d8 = request_review_answer(host_files, std::nullopt, w.project, 8);
  EXPECT_EQ(d8["under"]["state"], "none") << d8["under"].dump();
  EXPECT_EQ(read_self_check_shot(host_files, std::nullopt, w.project, std::string(32, 'a'), "a.png")["reason"],
            "self-check shots are on GitLab only");
}

TEST(ReviewFlow, CommandsAnswerSignedInUserFromTheCacheAndRefuseBadPlaces) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(Json::array({answer({"gh", "api", "--hostname", "github.com", "user"}, {{"json", {{"login", "me"}}}})}));
  TerminalService terminals;
  Dispatcher d;
  testing::register_every_command(d, terminals);
  testing::hand_host_files(d, host_files);
  Json place = {{"cwd", w.project}, {"host", nullptr}};
  for (int i = 0; i < 2; ++i) {
    auto a = testing::call_command(d, "pr_review_me", place);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value(), Json::parse(R"({"ok":true,"me":"me"})"));
  }
  EXPECT_EQ(w.log().size(), 1u);
  auto bad = testing::call_command(d, "pr_review_detail", {{"cwd", w.project}, {"host", "-bad"}, {"number", 1}});
  ASSERT_TRUE(bad.ok) << bad.text;
  EXPECT_EQ(bad.value(), Json::parse(R"({"ok":false,"reason":"invalid host"})"));
  auto nobody = testing::call_command(d, "pr_review_me", {{"cwd", w.path("bare.git").string()}});
  ASSERT_TRUE(nobody.ok);
  EXPECT_EQ(nobody.value()["reason"], "the folder has no origin remote");
  auto typed = testing::call_command(d, "pr_review_merge",
                                     {{"cwd", w.project}, {"number", "x"}, {"sha", testing::kHead}});
  EXPECT_FALSE(typed.ok);
}

TEST(ReviewFlow, ReasonsCarryNoUrlCredentials) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(Json::array({answer({"gh", "api", "--hostname", "github.com", "user"},
                                {{"stderr", "fatal: https://me:s3cret@github.com/owner/repo refused"}, {"code", 1}})}));
  Json a = signed_in_user_answer(host_files, std::nullopt, w.project);
  std::string reason = a["reason"];
  EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
}

}  // namespace
}  // namespace ondrel::forges
