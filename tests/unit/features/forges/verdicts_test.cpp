#include <gtest/gtest.h>

#include "features/forges/review.hpp"

namespace ondrel::forges {
namespace {

const std::string kVerdictHead = "0123456789abcdef0123456789abcdef01234567";

Json comment(const std::string& body, const std::string& author = "rev", const std::string& at = "t1") {
  return Json{{"body", body}, {"author", {{"login", author}}}, {"created_at", at}};
}

TEST(Verdicts, ReadsTheWordAndTheHead) {
  struct Case {
    std::string body;
    std::string head;
    VerdictKind want;
  };
  const Case cases[] = {
      {"Verdict: ACCEPT at 0123456, looks fine", kVerdictHead, VerdictKind::Accept},
      {"Verdict: ACCEPT at 0123456", "fedcba9" + kVerdictHead.substr(7), VerdictKind::None},
      {"verdict: accept " + std::string("0123456789ABCDEF"), kVerdictHead, VerdictKind::None},
      {"verdict: accept 012345", kVerdictHead, VerdictKind::None},
      {"verdict: accept " + kVerdictHead + "8", kVerdictHead, VerdictKind::None},
      {"verdict: accept 0123456_x", kVerdictHead, VerdictKind::None},
      {"verdict:accepted 0123456", kVerdictHead, VerdictKind::Accept},
      {"verdict - accept 0123456", kVerdictHead, VerdictKind::None},
      {"**Verdict:** REJECTED (head 0123456)", kVerdictHead, VerdictKind::Changes},
      {"**Verdict**: accept 0123456", kVerdictHead, VerdictKind::None},
      {"the verdict is in. Verdict: Request changes, 0123456789", kVerdictHead, VerdictKind::Changes},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_of_comments(Json::array({comment(c.body)}), c.head), c.want) << c.body;
  EXPECT_EQ(verdict_of_comments(Json::object(), kVerdictHead), VerdictKind::None);
}

TEST(Verdicts, TheCountedVerdictSkipsOldHeadsAndTheAuthorsOwn) {
  Mr r;
  r.author = "Al";
  r.sha = kVerdictHead;
  Json comments = Json::array({comment("Verdict: ACCEPT (head 89abcde0)", "rev", "t3"),
                               comment("Verdict: ACCEPT (head 0123456)", "al", "t2"),
                               comment("Verdict: REQUEST CHANGES (head 0123456)", "rev2", "t1")});
  auto v = latest_counted_verdict(comments, kVerdictHead, r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, VerdictKind::Changes);
  EXPECT_EQ(v->author, "rev2");
  EXPECT_EQ(v->at, "t1");

  r.agent = true;
  v = latest_counted_verdict(comments, kVerdictHead, r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, VerdictKind::Accept);
  EXPECT_EQ(v->author, "al");

  r.agent = false;
  Json own_only = Json::array({Json{{"body", "Verdict: ACCEPT 0123456"}, {"author", {{"username", "AL"}}}}});
  EXPECT_FALSE(latest_counted_verdict(own_only, kVerdictHead, r));
  // An own request for changes does not count either.
  Json own_changes = Json::array(
      {Json{{"body", "Verdict: REQUEST CHANGES 0123456"}, {"author", {{"username", "al"}}}}});
  EXPECT_FALSE(latest_counted_verdict(own_changes, kVerdictHead, r));
}

TEST(Verdicts, MergeGateInOrder) {
  Mr base;
  base.sha = kVerdictHead;
  base.conflicts = false;
  base.pipeline = Pipeline{"1", "success", kVerdictHead, {}, std::nullopt};
  CountedVerdict accept{"rev", VerdictKind::Accept, ""};
  CountedVerdict changes{"rev", VerdictKind::Changes, ""};

  EXPECT_EQ(merge_block_reason(base, accept), std::nullopt);
  EXPECT_EQ(merge_block_reason(base, changes), "changes were requested on this head");
  EXPECT_EQ(merge_block_reason(base, std::nullopt), "not accepted yet");
  Mr approved = base;
  approved.review = "approved";
  EXPECT_EQ(merge_block_reason(approved, std::nullopt), std::nullopt);
  Mr labelled = base;
  labelled.labels = {"accepted"};
  EXPECT_EQ(merge_block_reason(labelled, std::nullopt), std::nullopt);

  auto with = [&](auto change) {
    Mr m = base;
    change(m);
    return merge_block_reason(m, accept).value_or("");
  };
  EXPECT_EQ(with([](Mr& m) {
              m.draft = true;
              m.squash = true;
            }),
            "a draft");
  EXPECT_EQ(with([](Mr& m) { m.squash = true; }), "squash is on, merge by hand");
  EXPECT_EQ(with([](Mr& m) { m.conflicts.reset(); }), "mergeability not known yet");
  EXPECT_EQ(with([](Mr& m) { m.conflicts = true; }), "has conflicts");
  EXPECT_EQ(with([](Mr& m) { m.pipeline.reset(); }), "no pipeline");
  EXPECT_EQ(with([](Mr& m) { m.sha = "0123456"; }), "the pipeline ran on another commit");
  EXPECT_EQ(with([](Mr& m) { m.pipeline->sha = std::string(40, 'f'); }), "the pipeline ran on another commit");
  EXPECT_EQ(with([](Mr& m) { m.pipeline->status = "SUCCESS"; }), "the pipeline is not green");
  // The gate works on a copy: the "accepted" label does not stick.
  merge_block_reason(base, accept);
  EXPECT_TRUE(base.labels.empty());
}

TEST(Verdicts, StackingSentencesAndBranchNames) {
  Mr r;
  r.ref = "!7";
  Mr u;
  u.ref = "!5";
  u.branch = "feature-a";
  EXPECT_EQ(stacking_refusal(r, Under{"open", {u}, {}, {}, false}),
            "merge !5 first: !7 is stacked on it and would merge into feature-a");
  EXPECT_EQ(stacking_refusal(r, Under{"loop", {u}, {}, {}, false}), std::nullopt);
  EXPECT_EQ(stacking_refusal(r, Under{"none", {}, {}, {}, false}), std::nullopt);
  EXPECT_EQ(stacking_refusal(r, Under{"unknown", {}, {}, "why", true}),
            "can't tell whether a pull request under it is still open (why)");
  EXPECT_TRUE(is_lookup_branch_name("release/1.0+x_y-z"));
  for (std::string bad : {std::string("a..b"), std::string("-a"), std::string(251, 'a'), std::string("a b"),
                          std::string("é"), std::string()})
    EXPECT_FALSE(is_lookup_branch_name(bad)) << bad;
  EXPECT_EQ(to_json(Under{"unknown", {}, {}, "x", false}), Json::parse(R"({"state":"unknown","reason":"x"})"));
  EXPECT_EQ(to_json(Under{"none", {}, std::nullopt, {}, false}), Json::parse(R"({"state":"none","default":null})"));
}

TEST(Verdicts, CommentBodyAndShotReferences) {
  EXPECT_EQ(verdict_body(true, kVerdictHead, std::nullopt), "Review verdict: ACCEPT (head " + kVerdictHead + ")");
  EXPECT_EQ(verdict_body(false, kVerdictHead, "  first line\n\t  second\tpart  \n"),
            "Review verdict: REQUEST CHANGES (head " + kVerdictHead + ")\n\nReason: first line second part");
  EXPECT_EQ(verdict_body(true, kVerdictHead, " \n \n "), "Review verdict: ACCEPT (head " + kVerdictHead + ")");
  EXPECT_EQ(verdict_body(true, kVerdictHead, std::string(1500, 'r')).size(),
            ("Review verdict: ACCEPT (head " + kVerdictHead + ")\n\nReason: ").size() + 1000);

  const std::string secret(32, 'a');
  EXPECT_TRUE(valid_shot_reference(secret, "shot-1.a_b.png"));
  for (const char* file : {"shot.PNG", ".shot.png", "-shot.png", ".png", "a/b.png"})
    EXPECT_FALSE(valid_shot_reference(secret, file)) << file;
  EXPECT_FALSE(valid_shot_reference(secret, std::string(121, 'a') + ".png"));
  EXPECT_TRUE(valid_shot_reference(secret, std::string(120, 'a') + ".png"));
  for (std::string s : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "A"})
    EXPECT_FALSE(valid_shot_reference(s, "a.png")) << s;
}

}  // namespace
}  // namespace ondrel::forges
