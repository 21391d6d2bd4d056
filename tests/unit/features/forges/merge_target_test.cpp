// Where a request lands, with the forge's answers scripted per argument list.
#include <gtest/gtest.h>

#include <map>

#include "features/forges/review.hpp"
#include "scripted_forge.hpp"

namespace ondrel::forges {
namespace {

const ForgeOrigin kGitHubOrigin{"github.com", "o/r", ForgeKind::GitHub};

Json pr(uint64_t number, const std::string& head, const std::string& base, bool fork = false) {
  return {{"number", number}, {"headRefName", head}, {"baseRefName", base}, {"isCrossRepository", fork}};
}

Mr request(uint64_t number, const std::string& head, const std::string& base) {
  Mr m;
  m.number = number;
  m.ref = "#" + std::to_string(number);
  m.branch = head;
  m.target = base;
  return m;
}

class MergeTarget : public ::testing::Test {
 protected:
  void SetUp() override { reset_review_caches(); }
  void TearDown() override { reset_review_caches(); }
};

TEST_F(MergeTarget, BaseIsCachedAndNeedsNoListing) {
  ScriptedForge f;
  f.default_branch("main");
  EXPECT_EQ(resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(1, "a", "main")).state, "base");
  f.answers.clear();
  EXPECT_EQ(resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(1, "a", "main")).state, "base");
  EXPECT_EQ(f.calls.size(), 1u);
}

TEST_F(MergeTarget, OpenLoopNoneAndUnknown) {
  ScriptedForge f;
  f.default_branch("main");
  // Stacked on #5, which merges into main.
  f.heads("feature-a", Json::array({pr(5, "feature-a", "main")}));
  Under open = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(7, "feature-b", "feature-a"));
  EXPECT_EQ(open.state, "open");
  ASSERT_EQ(open.prs.size(), 1u);
  EXPECT_EQ(stacking_refusal(request(7, "feature-b", "feature-a"), open),
            "merge #5 first: #7 is stacked on it and would merge into feature-a");

  // Two requests that merge into each other.
  f.heads("b-side", Json::array({pr(9, "b-side", "a-side")}));
  EXPECT_EQ(resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(8, "a-side", "b-side")).state, "loop");

  // A request from a fork is not under it; 19 listed give none, 20 unknown.
  Json nineteen = Json::array({pr(3, "shared", "main", true)});
  for (int i = 0; i < 18; ++i) nineteen.push_back(pr(100 + i, "elsewhere", "main"));
  f.heads("shared", nineteen);
  Under none = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(4, "x", "shared"));
  EXPECT_EQ(none.state, "none");
  EXPECT_EQ(none.default_branch, "main");
  nineteen.push_back(pr(200, "elsewhere", "main"));
  f.heads("shared", nineteen);
  Under unknown = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(4, "x", "shared"));
  EXPECT_EQ(unknown.state, "unknown");
  EXPECT_EQ(unknown.reason, "more than 20 open requests come from a branch named shared");
  EXPECT_TRUE(unknown.lasting);

  size_t before = f.listings();
  Under odd = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(4, "x", "has space"));
  EXPECT_EQ(odd.reason, "the app does not look up a branch named like has space");
  EXPECT_TRUE(odd.lasting);
  EXPECT_EQ(f.listings(), before);

  Under failed = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(4, "x", "no-answer"));
  EXPECT_EQ(failed.state, "unknown");
  EXPECT_EQ(failed.reason, "HTTP 404 Not Found");
  EXPECT_FALSE(failed.lasting);
  EXPECT_EQ(resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(4, "x", "")).reason,
            "the forge did not name the branch it merges into");
}

TEST_F(MergeTarget, ALongChainEndsOpenAndAMissingDefaultStillLists) {
  ScriptedForge f;  // no answer for the default branch
  // s1 <- s2 <- ... <- s30 <- s1: a loop longer than the walk goes.
  for (int i = 1; i <= 30; ++i) {
    std::string head = "s" + std::to_string(i);
    std::string base = "s" + std::to_string(i == 30 ? 1 : i + 1);
    f.heads(head, Json::array({pr(i, head, base)}));
  }
  Under u = resolve_merge_target(std::nullopt, f.call(), kGitHubOrigin, request(99, "top", "s1"));
  EXPECT_EQ(u.state, "open");
  EXPECT_LE(f.listings(), 22u);
}

}  // namespace
}  // namespace ondrel::forges
