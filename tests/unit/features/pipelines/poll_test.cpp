// The pipelines poll against the fake forge program, for each forge: the
// answer's shape, the failure reasons, the automatic merge with its gates,
// the size cap and the stacking check, and what later passes remember.
#include <gtest/gtest.h>

#include "../forges/forge_world.hpp"
#include "features/change_size/change_size.hpp"
#include "features/hostfs/service.hpp"
#include "features/pipelines/pipeline_jobs.hpp"
#include "features/pipelines/pipelines.hpp"

namespace ondrel::pipelines {
namespace {

using testing::ForgeWorld;
using testing::kHead;
using Argv = std::vector<std::string>;

// The answers as the page receives them.
Json poll(const std::optional<std::string>& host, const std::string& cwd, bool automatic) {
  HostFileService host_files;
  return write_record(poll_pipelines(host_files, host, cwd, automatic));
}

Json answer(Argv argv, Json rest) {
  rest["argv"] = std::move(argv);
  return rest;
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

struct FreshPolls {
  FreshPolls() {
    clear_poll_memories_for_tests();
    clear_failed_jobs_cache_for_tests();
    change_size::clear_diff_cache_for_tests();
  }
  ~FreshPolls() { clear_poll_memories_for_tests(); }
};

const Argv kGhList = forges::gh_pr_list_args("owner/repo");
const Argv kGhRepo = {"gh", "api", "--hostname", "github.com", "repos/owner/repo"};

Json gh_pr(uint64_t n, Json labels, std::string status, std::string base = "main") {
  Json rollup = Json::array();
  if (status == "SUCCESS")
    rollup.push_back({{"status", "COMPLETED"},
                      {"conclusion", "SUCCESS"},
                      {"detailsUrl", "https://github.com/owner/repo/actions/runs/4242/job/1"}});
  else rollup.push_back({{"status", "COMPLETED"}, {"conclusion", status}});
  Json labs = Json::array();
  for (const auto& l : labels) labs.push_back({{"name", l}});
  return {{"number", n},
          {"title", "Change " + std::to_string(n)},
          {"url", "https://github.com/owner/repo/pull/" + std::to_string(n)},
          {"headRefName", "feat-" + std::to_string(n)},
          {"headRefOid", kHead},
          {"baseRefName", base},
          {"isCrossRepository", false},
          {"isDraft", false},
          {"labels", labs},
          {"mergeable", "MERGEABLE"},
          {"statusCheckRollup", rollup},
          {"author", {{"login", "al"}}},
          {"body", "Co-authored-by: Claude <noreply@example.com>"}};
}

Argv gh_merge(uint64_t n) { return forges::gh_pr_merge_args("owner/repo", n, kHead); }

size_t count(const std::vector<Argv>& argvs, const Argv& want) {
  return static_cast<size_t>(std::count(argvs.begin(), argvs.end(), want));
}

TEST(PipelinesPoll, GitHubAnswersInKeyOrderMergesTheGreenAcceptedAndReadsFailedJobs) {
  FreshPolls fresh;
  ForgeWorld w;
  Json odd = gh_pr(5, Json::array(), "SUCCESS");
  odd["number"] = "5";  // not an integer: left out
  Json failed = gh_pr(8, Json::array({"accepted"}), "FAILURE");
  const Argv runs = forges::github_check_runs_args("owner/repo", kHead);
  w.answers(Json::array(
      {answer(kGhList, {{"notice", "warning: a newer gh is out"},
                        {"json", Json::array({gh_pr(7, Json::array({"accepted"}), "SUCCESS"), odd, failed})}}),
       answer(kGhRepo, {{"json", {{"default_branch", "main"}}}}), answer(gh_merge(7), {{"stdout", "merged"}}),
       answer(
           runs,
           {{"json",
             {{"check_runs",
               Json::array(
                   {{{"id", 31}, {"name", "test"}, {"conclusion", "failure"}, {"app", {{"slug", "github-actions"}}}},
                    {{"id", 32}, {"name", "lint"}, {"conclusion", "cancelled"}, {"app", {{"slug", "other-ci"}}}}})}}}}),
       answer(forges::gh_api_args("owner/repo", 31),
              {{"stdout", "ok line\nError: curl -H 'Authorization: Bearer abcdefgh12345678' failed\n"}})}));

  Json a = poll(std::nullopt, w.project, true);
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(keys_of(a),
            (std::vector<std::string>{"ok", "forge", "sign", "repo", "listed", "complete", "mrs", "merged", "refused",
                                      "size_refused", "updated", "update_conflicts", "update_failed"}));
  EXPECT_EQ(a["forge"], "github");
  EXPECT_EQ(a["sign"], "#");
  EXPECT_EQ(a["repo"], "owner/repo");
  EXPECT_EQ(a["listed"], 3);
  EXPECT_EQ(a["complete"], false);
  ASSERT_EQ(a["mrs"].size(), 2u);
  EXPECT_EQ(a["mrs"][0]["ref"], "#7");
  EXPECT_EQ(a["mrs"][0]["pipeline"], (Json{{"id", "4242"}, {"status", "success"}, {"sha", kHead}}));
  EXPECT_EQ(a["mrs"][0]["agent"], true);
  EXPECT_EQ(a["merged"],
            Json::array({{{"number", 7}, {"ref", "#7"}, {"title", "Change 7"}, {"sha", kHead}, {"pipeline", "4242"}}}));
  EXPECT_EQ(a["refused"], Json::array());
  const Json& p8 = a["mrs"][1]["pipeline"];
  EXPECT_EQ(p8["status"], "failed");
  ASSERT_EQ(p8["failed_jobs"].size(), 2u) << p8.dump();
  EXPECT_EQ(p8["failed_jobs"][0]["log"], "Error: curl -H 'Authorization: [redacted]' failed");
  EXPECT_EQ(p8["failed_jobs"][1], (Json{{"name", "lint"}, {"reason", "cancelled"}}));
  EXPECT_EQ(count(w.argvs(), gh_merge(7)), 1u);
  EXPECT_EQ(count(w.argvs(), gh_merge(8)), 0u);

  // The second pass reads the failed jobs from memory.
  Json b = poll(std::nullopt, w.project, false);
  EXPECT_EQ(b["mrs"][1]["pipeline"], p8);
  EXPECT_EQ(count(w.argvs(), runs), 1u);
  EXPECT_EQ(count(w.argvs(), gh_merge(7)), 1u);  // automatic merge off
}

TEST(PipelinesPoll, FailuresBeforeTheListEndThePass) {
  FreshPolls fresh;
  struct Case {
    std::string origin;
    Json answers;
    std::string reason;
    const char* remove = nullptr;
  };
  const Argv glab_list = forges::glab_mr_list_args("group/app");
  std::vector<Case> cases = {
      {"https://github.com/owner/repo.git", Json::array({answer(kGhList, {{"stdout", "no json here"}})}),
       "gh did not answer in JSON"},
      {"https://gitlab.com/group/app.git",
       Json::array({answer(glab_list, {{"stderr", "GET https://gitlab.com/api/v4: 401 Unauthorized"}, {"code", 1}})}),
       "glab is not logged in (GET https://gitlab.com/api/v4: 401 Unauthorized)"},
      {"https://gitlab.com/group/app.git",
       Json::array({answer(glab_list, {{"stderr", "could not reach https://bob:hunter22@gitlab.com/x"}, {"code", 1}})}),
       "could not reach https://[redacted]@gitlab.com/x"},
      {"https://gitlab.com/group/app.git",
       Json::array({answer(glab_list,
                           {{"stderr", "Get \"https://gitlab.com/api\": net/http: request timed out"}, {"code", 1}})}),
       "Get \"https://gitlab.com/api\": net/http: request timed out"},
      {"https://github.com/owner/repo.git", Json::array(), "gh is not installed", "gh"},
      {"https://example.com/owner/repo.git", Json::array(),
       "origin (example.com) is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or Forgejo server, sign in "
       "with tea login add)"},
  };
  for (const auto& c : cases) {
    ForgeWorld w(c.origin);
    if (c.remove) std::filesystem::remove(w.bin / c.remove);
    w.answers(c.answers);
    Json a = poll(std::nullopt, w.project, true);
    EXPECT_EQ(a, (Json{{"ok", false}, {"reason", c.reason}})) << c.origin;
  }
  ForgeWorld w;
  w.sh("git remote remove origin", "project");
  EXPECT_EQ(poll(std::nullopt, w.project, true), (Json{{"ok", false}, {"reason", "the folder has no origin remote"}}));
}

TEST(PipelinesPoll, GitLabReadsEachRequestAndRemembersALastingRefusal) {
  FreshPolls fresh;
  ForgeWorld w("https://gitlab.com/group/app.git");
  const std::string api = "projects/group%2Fapp";
  auto detail = [&](uint64_t n, Json labels, std::string status) {
    return Json{{"iid", n},
                {"title", "T" + std::to_string(n)},
                {"sha", kHead},
                {"source_branch", "feat-" + std::to_string(n)},
                {"target_branch", "main"},
                {"labels", labels},
                {"has_conflicts", false},
                {"head_pipeline", {{"id", 30 + n}, {"status", status}, {"sha", kHead}}}};
  };
  const Argv merge3 = forges::glab_mr_merge_args("group/app", 3, kHead);
  const Argv merge4 = forges::glab_mr_merge_args("group/app", 4, kHead);
  Json diffs = Json::array({{{"new_path", "a.c"}, {"old_path", "a.c"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}});
  w.answers(Json::array(
      {answer(forges::glab_mr_list_args("group/app"),
              {{"json", Json::array({{{"iid", 3}}, {{"iid", 4}}, {{"iid", -1}}})}}),
       answer(forges::glab_mr_view_args("group/app", 3), {{"json", detail(3, Json::array({"accepted"}), "success")}}),
       answer(forges::glab_mr_view_args("group/app", 4), {{"json", detail(4, Json::array({"accepted"}), "success")}}),
       answer({"glab", "api", "--hostname", "gitlab.com", api + "/merge_requests/3/diffs?per_page=100&page=1"},
              {{"json", diffs}}),
       answer({"glab", "api", "--hostname", "gitlab.com", api + "/merge_requests/4/diffs?per_page=100&page=1"},
              {{"json", diffs}}),
       answer({"glab", "api", "--hostname", "gitlab.com", api}, {{"json", {{"default_branch", "main"}}}}),
       answer(merge3, {{"stderr", "ERROR: 405 Method Not Allowed"}, {"code", 1}}),
       answer(merge4, {{"stderr", "dial tcp: connection reset by peer"}, {"code", 1}})}));

  Json a = poll(std::nullopt, w.project, true);
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["sign"], "!");
  EXPECT_EQ(a["listed"], 3);
  EXPECT_EQ(a["complete"], false);
  ASSERT_EQ(a["mrs"].size(), 2u);
  EXPECT_EQ(a["mrs"][0]["pipeline"]["id"], "33");
  EXPECT_EQ(a["mrs"][0]["size"]["lines"], 2);
  EXPECT_EQ(a["refused"], Json::array({{{"number", 3},
                                        {"ref", "!3"},
                                        {"title", "T3"},
                                        {"sha", kHead},
                                        {"reason", "ERROR: 405 Method Not Allowed"}}}));
  EXPECT_EQ(a["mrs"][0]["merge_refused"], "ERROR: 405 Method Not Allowed");
  EXPECT_EQ(a["mrs"][1]["merge_retry"], "dial tcp: connection reset by peer");
  EXPECT_FALSE(a["mrs"][1].contains("merge_refused"));

  // Later passes show the refusal from memory, whatever `auto` says, and
  // run no merge for it; the passing failure is tried again.
  Json b = poll(std::nullopt, w.project, true);
  EXPECT_EQ(b["refused"], Json::array());
  EXPECT_EQ(b["mrs"][0]["merge_refused"], "ERROR: 405 Method Not Allowed");
  Json c = poll(std::nullopt, w.project, false);
  EXPECT_EQ(c["mrs"][0]["merge_refused"], "ERROR: 405 Method Not Allowed");
  EXPECT_FALSE(c["mrs"][1].contains("merge_retry"));
  EXPECT_EQ(count(w.argvs(), merge3), 1u);
  EXPECT_EQ(count(w.argvs(), merge4), 2u);
  EXPECT_EQ(count(w.argvs(), forges::glab_mr_view_args("group/app", 3)), 3u);
}

TEST(PipelinesPoll, GiteaReadsStatusesOnlyForAFullHead) {
  FreshPolls fresh;
  ForgeWorld w("https://gitea.example.org/team/app.git");
  w.tea_login("work", "https://gitea.example.org");
  auto tea = [](std::string path) { return Argv{"tea", "api", "--login", "work", "-i", std::move(path)}; };
  auto pull = [](uint64_t n, std::string sha) {
    return Json{{"number", n},
                {"title", "T"},
                {"head", {{"ref", "feat-" + std::to_string(n)}, {"sha", sha}, {"repo", {{"id", 1}}}}},
                {"base", {{"ref", "main"}, {"repo", {{"id", 1}}}}},
                {"mergeable", true}};
  };
  const std::string status_path = "repos/team/app/commits/" + kHead + "/status";
  w.answers(Json::array(
      {answer(tea("repos/team/app/pulls?state=open&sort=recentupdate&limit=50"),
              {{"status", 200}, {"json", Json::array({pull(1, kHead), pull(2, kHead.substr(0, 7))})}}),
       answer(tea(status_path),
              {{"status", 200},
               {"json",
                {{"state", "failure"},
                 {"sha", kHead},
                 {"statuses",
                  Json::array({{{"context", "ci/test"}, {"status", "failure"}, {"description", "2 tests failed"}},
                               {{"context", "ci/lint"}, {"status", "success"}}})}}}})}));
  Json a = poll(std::nullopt, w.project, false);
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["forge"], "gitea");
  EXPECT_EQ(a["complete"], true);
  ASSERT_EQ(a["mrs"].size(), 2u);
  EXPECT_EQ(a["mrs"][0]["pipeline"]["failed_jobs"], Json::array({{{"name", "ci/test"}, {"reason", "2 tests failed"}}}));
  EXPECT_EQ(a["mrs"][1]["pipeline"], nullptr);
  // One status read for the pull, one for its failed jobs; none for the short head.
  EXPECT_EQ(count(w.argvs(), Argv{"tea", "api", "--login", "work", "-i", status_path}), 2u);
  for (const auto& argv : w.argvs())
    EXPECT_EQ(argv.back().find("commits/" + kHead.substr(0, 7) + "/"), std::string::npos);
}

TEST(PipelinesPoll, SizeCapStackingAndGates) {
  FreshPolls fresh;
  ForgeWorld w;
  auto files = [](uint64_t added) {
    return Json::array({{{"path", "src/big.c"}, {"additions", added}, {"deletions", 0}}});
  };
  Json big = gh_pr(1, Json::array({"accepted"}), "SUCCESS");
  big["files"] = files(420);
  Json labelled = gh_pr(2, Json::array({"accepted", "large-change"}), "SUCCESS");
  labelled["files"] = files(420);
  Json stacked = gh_pr(3, Json::array({"accepted"}), "SUCCESS", "feat-9");
  Json base_pr = gh_pr(9, Json::array(), "SUCCESS");
  base_pr["headRefName"] = "feat-9";
  w.answers(Json::array(
      {answer(kGhList, {{"json", Json::array({big, labelled, stacked})}}),
       answer(kGhRepo, {{"json", {{"default_branch", "main"}}}}), answer(gh_merge(2), {{"stdout", "merged"}}),
       answer(forges::gh_pr_list_head_args("owner/repo", "feat-9"), {{"json", Json::array({base_pr})}})}));
  Json a = poll(std::nullopt, w.project, true);
  ASSERT_EQ(a["ok"], true) << a.dump();
  const std::string hold =
      "420 changed lines, over the cap of 400 (derived files and lockfiles not counted): split it, or label it "
      "large-change with a reason";
  ASSERT_EQ(a["size_refused"].size(), 1u);
  EXPECT_EQ(keys_of(a["size_refused"][0]),
            (std::vector<std::string>{"number", "ref", "title", "branch", "sha", "reason", "split"}));
  EXPECT_EQ(a["size_refused"][0]["reason"], hold);
  EXPECT_EQ(a["mrs"][0]["merge_refused"], hold);
  EXPECT_EQ(a["merged"], Json::array({{{"number", 2},
                                       {"ref", "#2"},
                                       {"title", "Change 2"},
                                       {"sha", kHead},
                                       {"pipeline", "4242"},
                                       {"size_override", 420}}}));
  EXPECT_EQ(a["mrs"][2]["merge_refused"], "merge #9 first: #3 is stacked on it and would merge into feat-9");

  Json b = poll(std::nullopt, w.project, true);
  EXPECT_EQ(b["size_refused"], Json::array());
  EXPECT_EQ(b["mrs"][0]["merge_refused"], hold);
  for (const auto& argv : w.argvs()) {
    if (argv.size() > 2 && argv[1] == "pr" && argv[2] == "merge") {
      EXPECT_EQ(argv[3], "2");
    }
  }
}

TEST(MergeGate, FirstFailingGateWins) {
  forges::Mr ok;
  ok.labels = {"accepted"};
  ok.conflicts = false;
  ok.sha = kHead;
  ok.pipeline = forges::Pipeline{"1", "success", kHead, {}, std::nullopt};
  EXPECT_EQ(merge_gate(ok, true), std::nullopt);
  struct Case {
    std::function<void(forges::Mr&)> change;
    bool automatic;
    std::string sentence;
  };
  std::vector<Case> cases = {
      {[](auto&) {}, false, "automatic merge is off"},
      {[](auto& m) { m.labels = {"Accepted", "accepted-later"}; }, true, "not labeled accepted"},
      {[](auto& m) {
         m.draft = m.squash = true;
         m.conflicts = true;
         m.pipeline.reset();
       },
       true, "a draft"},
      {[](auto& m) { m.squash = true; }, true, "squash is on, merge by hand"},
      {[](auto& m) { m.conflicts.reset(); }, true, "mergeability not known yet"},
      {[](auto& m) { m.conflicts = true; }, true, "has conflicts"},
      {[](auto& m) { m.pipeline.reset(); }, true, "no pipeline"},
      {[](auto& m) { m.pipeline->sha = kHead.substr(0, 7); }, true, "the pipeline ran on another commit"},
      // Lengths count characters: 39 of them in 40 bytes is no head commit,
      // 40 of them in 41 bytes is one.
      {[](auto& m) { m.sha = m.pipeline->sha = std::string(38, 'a') + "\u00e9"; }, true,
       "the pipeline ran on another commit"},
      {[](auto& m) { m.sha = m.pipeline->sha = std::string(39, 'a') + "\u00e9"; }, true, ""},
      {[](auto& m) { m.pipeline->status = "SUCCESS"; }, true, "the pipeline is not green"},
  };
  for (const auto& c : cases) {
    forges::Mr m = ok;
    c.change(m);
    EXPECT_EQ(merge_gate(m, c.automatic).value_or(""), c.sentence);
  }
}

}  // namespace
}  // namespace ondrel::pipelines
