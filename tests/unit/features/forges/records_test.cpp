#include "features/forges/records.hpp"

#include <gtest/gtest.h>

namespace ondrel::forges {
namespace {

TEST(RequestRecords, GitHubListElements) {
  Json list = Json::parse(R"([
    {"number": 12.5}, {"number": -3}, {"number": "4"}, {},
    {"number": 7, "title": "T", "url": "u", "headRefName": "feat", "headRefOid": "abcdef0123456789",
     "baseRefName": "main", "isDraft": true, "labels": [{"name": "a"}, {"x": 1}, {"name": "b"}],
     "mergeable": "mergeable", "isCrossRepository": true, "author": {"login": "al", "name": "Al"},
     "body": "text\n> Co-authored-by: Claude <noreply@anthropic.com>", "reviewDecision": "APPROVED",
     "statusCheckRollup": [
       {"state": "SUCCESS", "targetUrl": "https://ci/x"},
       {"status": "COMPLETED", "conclusion": "FAILURE", "detailsUrl": "https://github.com/o/r/actions/runs/991/job/1"},
       {"status": "completed", "conclusion": "CANCELLED"}]},
    {"number": 8, "mergeable": "CONFLICTING", "statusCheckRollup": [], "headRefOid": "0123456789"}
  ])");
  auto mrs = parse_gh_pr_list(list);
  ASSERT_EQ(mrs.size(), 2u);
  const Mr& a = mrs[0];
  EXPECT_EQ(a.ref, "#7");
  EXPECT_EQ(a.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(a.conflicts.has_value());
  EXPECT_TRUE(a.fork);
  EXPECT_TRUE(a.agent);
  EXPECT_EQ(a.agent_name, "Claude");
  EXPECT_EQ(a.review, "approved");
  ASSERT_TRUE(a.pipeline);
  EXPECT_EQ(a.pipeline->id, "991");
  EXPECT_EQ(a.pipeline->status, "failed");
  EXPECT_EQ(mrs[1].conflicts, true);
  EXPECT_FALSE(mrs[1].pipeline);

  auto rollup = [](const char* entries) {
    Json one = Json::array(
        {Json::parse(std::string(R"({"number":1,"headRefOid":"0123456789abc","statusCheckRollup":)") + entries + "}")});
    return parse_gh_pr_list(one).at(0).pipeline.value();
  };
  EXPECT_EQ(rollup(R"([{"state":"SUCCESS"},{"status":"IN_PROGRESS"}])").status, "running");
  EXPECT_EQ(rollup(R"([{"status":"completed","conclusion":"CANCELLED"}])").status, "canceled");
  auto ok = rollup(R"([{"state":"NEUTRAL","targetUrl":"https://ci"}])");
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.id, "01234567");
}

TEST(RequestRecords, AgentTrailers) {
  EXPECT_EQ(agent_trailer("x\n🤖 Generated with [Claude Code](https://claude.com)"), "Claude Code");
  EXPECT_FALSE(mentions_coding_agent("I asked claude about it"));
  EXPECT_EQ(agent_trailer("Generated with [Tool](x)\nCo-authored-by: Codex Bot <c@x>"), "Codex Bot");
  EXPECT_TRUE(mentions_coding_agent("Co-authored-by: Someone <claude@example.com>"));
  EXPECT_EQ(agent_trailer("Co-authored-by: Someone <claude@example.com>"), "");
  EXPECT_LE(agent_trailer("Generated with claude and a very long tail of words that goes on").size(), 40u);
  // A long name is cut to 39 characters and a mark, as other long texts are.
  EXPECT_EQ(agent_trailer("Generated with [Claude-Code-automated-assistant-for-repository-upkeep]"),
            "Claude-Code-automated-assistant-for-rep\u2026");
}

TEST(RequestRecords, GitLabObjects) {
  auto mr = [](const char* json) { return gitlab_request_record(Json::parse(json)); };
  auto a = mr(R"({"iid": 42, "draft": false, "work_in_progress": true, "has_conflicts": null,
                  "head_pipeline": {"id": 9, "status": "SUCCESS", "sha": "s"}, "squash": false,
                  "squash_on_merge": true, "source_project_id": 1, "target_project_id": 1,
                  "detailed_merge_status": "requested_changes", "approved": true,
                  "author": {"username": "al", "name": "Al"}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ref, "!42");
  EXPECT_FALSE(a->draft);
  EXPECT_FALSE(a->conflicts.has_value());
  EXPECT_EQ(a->pipeline->status, "success");
  EXPECT_EQ(a->pipeline->id, "9");
  EXPECT_TRUE(a->squash);
  EXPECT_FALSE(a->fork);
  EXPECT_EQ(a->review, "changes");
  EXPECT_FALSE(mr(R"({"iid": "42"})"));
  EXPECT_FALSE(mr(R"({"iid": -1})"));
  EXPECT_TRUE(mr(R"({"iid": 1, "work_in_progress": true})")->draft);
  EXPECT_FALSE(mr(R"({"iid": 1, "head_pipeline": null, "source_project_id": 2})")->pipeline);
  EXPECT_FALSE(mr(R"({"iid": 1, "source_project_id": 2})")->fork);
}

TEST(RequestRecords, GiteaPulls) {
  Json pull = Json::parse(R"({"number": 5, "title": "  [WIP] thing", "draft": false, "mergeable": null,
      "head": {"ref": "feat", "sha": "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "repo": {"id": 3}},
      "base": {"ref": "main", "repo": {"id": 3}}, "user": {"login": "al", "full_name": "Al"},
      "labels": [{"name": "accepted"}]})");
  Json status = Json::parse(R"({"state": "pending", "sha": "ABC", "total_count": 1})");
  auto m = parse_gitea_pull(pull, &status);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->draft);
  EXPECT_FALSE(m->conflicts.has_value());
  EXPECT_FALSE(m->fork);
  EXPECT_EQ(m->sha, "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(m->pipeline->status, "running");
  EXPECT_EQ(m->pipeline->id, "ABCDEF01");
  EXPECT_EQ(m->pipeline->sha, "abc");
  Json empty = Json::parse(R"({"total_count": 0, "statuses": []})");
  EXPECT_FALSE(parse_gitea_pull(pull, &empty)->pipeline);
  pull["title"] = "wip thing";
  pull["head"]["repo"] = nullptr;
  auto n = parse_gitea_pull(pull, nullptr);
  EXPECT_FALSE(n->draft);
  EXPECT_TRUE(n->fork);
  EXPECT_EQ(normalize_gitea_comment(Json::parse(R"({"id": 1, "body": "b", "user": {"login": "x"}})")),
            Json::parse(R"({"id": 1, "body": "b", "author": {"login": "x"}, "created_at": null})"));
}

TEST(RequestRecords, JsonFormWritesOptionalKeysOnlyWhenSet) {
  Mr m;
  m.number = 3;
  m.ref = "#3";
  m.pipeline = Pipeline{"1", "success", "abc", {}, std::nullopt};
  Json j = to_json(m);
  for (const char* k : {"fork", "author", "created", "updated", "agent", "author_name", "agent_name", "review",
                        "merge_refused", "update_conflict"})
    EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_EQ(j["pipeline"], Json::parse(R"({"id":"1","status":"success","sha":"abc"})"));
  EXPECT_TRUE(j["conflicts"].is_null());
  Mr copy = m;
  copy.pipeline->failed_jobs.push_back({"job", "", "r", "", std::nullopt});
  EXPECT_TRUE(m.pipeline->failed_jobs.empty());
}

}  // namespace
}  // namespace ondrel::forges
