// How many pages a request's read asks for, and in which order comments come.
#include <gtest/gtest.h>

#include "features/forges/review.hpp"
#include "scripted_forge.hpp"

namespace ondrel::forges {
namespace {

const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

Json diff_page(int n, int first) {
  Json page = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string p = "f" + std::to_string(first + i);
    page.push_back({{"new_path", p}, {"old_path", p}, {"diff", "@@\n+x\n"}});
  }
  return page;
}

TEST(RequestDetailPages, GitLabReadsDiffPagesUntilOneIsShort) {
  const ForgeOrigin gl{"gitlab.com", "g/p", ForgeKind::GitLab};
  ScriptedForge f;
  f.answers[glab_mr_view_args("g/p", 3)] = {{"iid", 3}, {"sha", kHead}, {"description", "d"}};
  f.answers[gitlab_mr_notes_args("gitlab.com", "g/p", 3)] = Json::array();
  f.answers[gitlab_mr_diffs_page_args("gitlab.com", "g/p", 3, 1)] = diff_page(100, 0);
  f.answers[gitlab_mr_diffs_page_args("gitlab.com", "g/p", 3, 2)] = diff_page(40, 100);
  auto d = read_request_detail(f.call(), gl, 3, true);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->files.size(), 140u);
  EXPECT_EQ(f.calls.size(), 4u);

  f.answers[gitlab_mr_diffs_page_args("gitlab.com", "g/p", 3, 2)] = diff_page(100, 100);
  f.answers[gitlab_mr_diffs_page_args("gitlab.com", "g/p", 3, 3)] = diff_page(100, 200);
  f.calls.clear();
  d = read_request_detail(f.call(), gl, 3, true);
  EXPECT_EQ(d->files.size(), 300u);
  EXPECT_EQ(f.calls.size(), 5u);

  f.calls.clear();
  d = read_request_detail(f.call(), gl, 3, false);
  EXPECT_TRUE(d->files.empty());
  EXPECT_EQ(f.calls.size(), 2u);

  f.answers.erase(gitlab_mr_notes_args("gitlab.com", "g/p", 3));
  EXPECT_EQ(read_request_detail(f.call(), gl, 3, false).error(), "HTTP 404 Not Found");
  f.answers[glab_mr_view_args("g/p", 3)] = {{"title", "no iid"}};
  EXPECT_EQ(read_request_detail(f.call(), gl, 3, false).error(), "the forge did not describe the merge request");
}

TEST(RequestDetailPages, GiteaReadsTheNewestTwoCommentPagesNewestFirst) {
  const ForgeOrigin gt{"gitea.example", "o/r", ForgeKind::Gitea};
  auto comments = [](int from, int to) {
    Json page = Json::array();
    for (int i = from; i <= to; ++i) page.push_back({{"id", i}, {"body", "c"}, {"user", {{"login", "u"}}}});
    return page;
  };
  ScriptedForge f;
  f.answers[tea_api_get_args("repos/o/r/pulls/5")] = {{"number", 5}, {"comments", 120}, {"head", {{"sha", "short"}}}};
  f.answers[tea_api_get_args("repos/o/r/issues/5/comments?limit=50&page=2")] = comments(51, 100);
  f.answers[tea_api_get_args("repos/o/r/issues/5/comments?limit=50&page=3")] = comments(101, 120);
  auto d = read_request_detail(f.call(), gt, 5, false);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->comments.size(), 70u);
  EXPECT_EQ(d->comments.front()["id"], 120);
  EXPECT_EQ(d->comments.back()["id"], 51);
  // No status call for a head that is not a full commit id.
  EXPECT_EQ(f.calls.size(), 3u);

  f.answers[tea_api_get_args("repos/o/r/pulls/5")] = {{"number", 5}, {"head", {{"sha", kHead}}}};
  f.answers[tea_api_get_args("repos/o/r/issues/5/comments?limit=50&page=1")] = Json::array();
  f.calls.clear();
  d = read_request_detail(f.call(), gt, 5, false);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->request.pipeline);  // the failed status read is dropped
  EXPECT_EQ(f.calls.size(), 3u);
}

TEST(RequestDetailPages, GitHubWithoutCommentsStillAnswers) {
  const ForgeOrigin gh{"github.com", "o/r", ForgeKind::GitHub};
  ScriptedForge f;
  f.answers[gh_pr_view_args("o/r", 2)] = {{"number", 2}, {"body", "text"}};
  f.raw[gh_pr_diff_args("o/r", 2)] = "diff --git a/a b/a\n@@\n+1\n";
  auto d = read_request_detail(f.call(), gh, 2, true);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->comments, Json::array());
  EXPECT_EQ(d->files.size(), 1u);
  EXPECT_EQ(d->description, "text");
}

TEST(RequestDetailPages, ADiffCutAtTheOutputCapIsNoAnswer) {
  const ForgeOrigin gh{"github.com", "o/r", ForgeKind::GitHub};
  const ForgeOrigin gt{"gitea.example", "o/r", ForgeKind::Gitea};
  const std::string part = "diff --git a/a b/a\n@@ -1 +1 @@\n+1\n";
  struct Case {
    const ForgeOrigin* forge;
    Argv diff;
    int32_t code;  // the tool had exited well, or was stopped at the cap
  };
  const Case cases[] = {
      {&gh, gh_pr_diff_args("o/r", 2), 0},
      {&gh, gh_pr_diff_args("o/r", 2), -1},
      {&gt, tea_api_get_args("repos/o/r/pulls/2.diff"), 0},
      {&gt, tea_api_get_args("repos/o/r/pulls/2.diff"), 137},
  };
  for (const auto& c : cases) {
    ScriptedForge f;
    f.answers[gh_pr_view_args("o/r", 2)] = {{"number", 2}};
    f.answers[tea_api_get_args("repos/o/r/pulls/2")] = {{"number", 2}, {"head", {{"sha", "short"}}}};
    f.answers[tea_api_get_args("repos/o/r/issues/2/comments?limit=50&page=1")] = Json::array();
    f.outcomes[c.diff] = ForgeOutcome{part, "", c.code, true};
    auto d = read_request_detail(f.call(), *c.forge, 2, true);
    ASSERT_FALSE(d) << c.diff.front() << " " << c.code;
    EXPECT_EQ(d.error(), kDiffTooLarge);
    if (c.code != 0) continue;
    // The same output, not cut, is the answer.
    f.outcomes[c.diff].cut = false;
    auto whole = read_request_detail(f.call(), *c.forge, 2, true);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->files.size(), 1u);
  }
}

}  // namespace
}  // namespace ondrel::forges

namespace ondrel::forges {
namespace {

TEST(RequestDetailPages, ListReadersSkipNoticesAndUnknownHeads) {
  const ForgeOrigin gl{"gitlab.com", "g/p", ForgeKind::GitLab};
  ScriptedForge f;
  f.raw[glab_mr_view_args("g/p", 4)] = "A new version of glab\n{\"iid\": 4}";
  f.raw[glab_mr_view_args("g/p", 5)] = "no json here";
  EXPECT_EQ(gitlab_request_detail(f.call(), gl, 4)->ref, "!4");
  EXPECT_FALSE(gitlab_request_detail(f.call(), gl, 5));
  EXPECT_FALSE(gitlab_request_detail(f.call(), gl, 6));

  const ForgeOrigin gt{"gitea.example", "o/r", ForgeKind::Gitea};
  Json pull = {{"number", 1}, {"head", {{"sha", kHead.substr(1)}}}};
  f.calls.clear();
  EXPECT_FALSE(gitea_request_with_status(f.call(), gt, pull)->pipeline);
  pull["head"]["sha"] = kHead.substr(1) + "g";
  EXPECT_FALSE(gitea_request_with_status(f.call(), gt, pull)->pipeline);
  EXPECT_TRUE(f.calls.empty());
  pull["head"]["sha"] = kHead;
  f.raw[tea_api_get_args("repos/o/r/commits/" + kHead + "/status")] =
      "HTTP/1.1 200 OK\n\n{\"state\": \"failure\", \"sha\": \"" + kHead + "\", \"total_count\": 2}";
  EXPECT_EQ(gitea_request_with_status(f.call(), gt, pull)->pipeline->status, "failed");
  // Only the first bracket is read: a later one is not tried.
  f.raw[tea_api_get_args("repos/o/r/commits/" + kHead + "/status")] =
      "HTTP/1.1 200 OK\nX-Note: [beta\n\n{\"state\": \"failure\", \"total_count\": 2}";
  EXPECT_FALSE(gitea_request_with_status(f.call(), gt, pull)->pipeline);
  // A request's detail reads its JSON as every other call of the review does.
  EXPECT_EQ(gitea_request_with_status(f.call(), gt, pull, true)->pipeline->status, "failed");
}

}  // namespace
}  // namespace ondrel::forges
