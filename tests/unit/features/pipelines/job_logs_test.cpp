// Failed jobs of a pipeline: which are chosen, the tail of their logs, and
// what is read again on the next pass.
#include <gtest/gtest.h>

#include "../forges/scripted_forge.hpp"
#include "features/pipelines/pipeline_jobs.hpp"

namespace ondrel::pipelines {
namespace {

using forges::Argv;
using forges::ScriptedForge;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

forges::Mr failed_request(std::string id, std::string sha = kSha, std::string status = "failed") {
  forges::Mr m;
  m.number = 1;
  m.pipeline = forges::Pipeline{std::move(id), std::move(status), std::move(sha), {}, std::nullopt};
  return m;
}

struct Fresh {
  Fresh() { clear_failed_jobs_cache_for_tests(); }
  ~Fresh() { clear_failed_jobs_cache_for_tests(); }
};

TEST(LogTail, KeepsTheLastErrorLinesCleanedCutAndMasked) {
  std::string log;
  for (int i = 0; i < 10000; ++i)
    log += (i % 250 == 0 ? "Error " + std::to_string(i) : "step " + std::to_string(i)) + "\n";
  std::string tail = log_tail(log);
  EXPECT_TRUE(tail.starts_with("Error 6250\n")) << tail;
  EXPECT_TRUE(tail.ends_with("Error 9750"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 14);

  EXPECT_EQ(log_tail("progress 10%\rprogress 100% failed\r\r\nok\n"), "progress 100% failed");
  EXPECT_EQ(log_tail("\x1b[31mERROR\x1b[0m\tbuild \x1b]0;title\adone\x1b]2;t\x1b\\!\x01\n"), "ERROR build done!");
  EXPECT_EQ(log_tail("error: Authorization: Bearer abcdefgh12345678\n"), "error: Authorization: [redacted]");
  EXPECT_EQ(log_tail(std::string("denied \xff here")), "denied \xef\xbf\xbd here");
  EXPECT_EQ(log_tail("error \x1b\xc3\xa9 here\n"), "error  here");
  EXPECT_EQ(log_tail("all fine\n"), "");
  // A redraw inside a secret does not leave the secret's end in the clear:
  // the redrawn segment is shown, masked where the line as written holds a
  // secret too.
  EXPECT_EQ(log_tail("error: password=\"abc\rHunter2Secret failed\"\n"), "[redacted]\"");
  EXPECT_EQ(log_tail("step: token=abc\rfailed\n"), "[redacted]");
  EXPECT_EQ(log_tail("error: Authorization: abc\rfailed: password=\"hunter2\"\n"), "[redacted]\"[redacted]\"");
  EXPECT_EQ(log_tail("Authorization: Bearer abcdefgh1234\rerror: retry 12345678\n"), "[redacted]");
  EXPECT_EQ(log_tail("token=abcdefgh1234 \rerror: retry 12345678\n"), "error: retry 12345678");

  std::string long_line = "error " + std::string(494, 'x');
  std::string cut = log_tail(long_line);
  EXPECT_EQ(cut, long_line.substr(0, 299) + "\u2026");

  std::string lines;
  for (int i = 0; i < 15; ++i) lines += "error " + std::string(294, static_cast<char>('a' + i)) + "\n";
  std::string capped = log_tail(lines);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 5);  // six lines of 300 bytes
  EXPECT_LE(capped.size(), kLogBytes);
  EXPECT_TRUE(capped.ends_with(std::string(294, 'o')));
}

TEST(FailedJobs, GitLabChoosesPlainFailuresFirstAndReadsTheirTraces) {
  Fresh fresh;
  forges::ForgeOrigin origin{"gitlab.com", "g/p", forges::ForgeKind::GitLab};
  ScriptedForge forge;
  Json jobs = Json::array();
  for (int i = 1; i <= 7; ++i)
    jobs.push_back({{"id", i},
                    {"name", "job" + std::to_string(i)},
                    {"stage", "test"},
                    {"status", "failed"},
                    {"failure_reason", i == 1 ? "script_failure" : ""},
                    {"allow_failure", i <= 2}});
  jobs.push_back({{"id", 8}, {"name", "job8"}, {"status", "canceled"}});
  forge.answers[forges::gitlab_pipeline_jobs_args("gitlab.com", "g/p", 9)] = jobs;
  forge.raw[forges::gitlab_job_trace_args("gitlab.com", "g/p", 3)] = "compile\nERROR: token=abc123secret\n";
  std::vector<forges::Mr> requests = {failed_request("9")};
  read_failed_jobs(std::nullopt, "/p", origin, requests, forge.call());
  const auto& got = requests[0].pipeline->failed_jobs;
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "job3");
  EXPECT_EQ(got[0].reason, "failed");
  EXPECT_EQ(got[0].stage, "test");
  EXPECT_EQ(got[0].log, "ERROR: token=[redacted]");
  EXPECT_EQ(got[4].name, "job7");
  EXPECT_EQ(got[1].log_error, "HTTP 404 Not Found");
  EXPECT_EQ(forge.calls.size(), 6u);

  // Read once per pipeline and head: the second pass asks nothing.
  std::vector<forges::Mr> again = {failed_request("9")};
  read_failed_jobs(std::nullopt, "/p", origin, again, forge.call());
  EXPECT_EQ(forge.calls.size(), 6u);
  EXPECT_EQ(forges::to_json(*again[0].pipeline), forges::to_json(*requests[0].pipeline));

  // A pipeline that runs again loses its memory.
  std::vector<forges::Mr> running = {failed_request("9", kSha, "running")};
  read_failed_jobs(std::nullopt, "/p", origin, running, forge.call());
  EXPECT_TRUE(running[0].pipeline->failed_jobs.empty());
  read_failed_jobs(std::nullopt, "/p", origin, again, forge.call());
  EXPECT_EQ(forge.calls.size(), 12u);

  // Allowed failures, then cancelled jobs, when there is nothing else.
  forge.answers[forges::gitlab_pipeline_jobs_args("gitlab.com", "g/p", 10)] = Json::array(
      {{{"name", "c"}, {"status", "canceled"}}, {{"name", "a"}, {"status", "failed"}, {"allow_failure", true}}});
  std::vector<forges::Mr> soft = {failed_request("10")};
  read_failed_jobs(std::nullopt, "/p", origin, soft, forge.call());
  ASSERT_EQ(soft[0].pipeline->failed_jobs.size(), 2u);
  EXPECT_EQ(soft[0].pipeline->failed_jobs[0].name, "a");
}

TEST(FailedJobs, UnusableIdentifiersAndUnreadableLists) {
  Fresh fresh;
  forges::ForgeOrigin gitlab{"gitlab.com", "g/p", forges::ForgeKind::GitLab};
  forges::ForgeOrigin github{"github.com", "o/r", forges::ForgeKind::GitHub};
  ScriptedForge forge;
  for (std::string id : {"0", "-4", "word"}) {
    std::vector<forges::Mr> r = {failed_request(id)};
    read_failed_jobs(std::nullopt, "/p", gitlab, r, forge.call());
    EXPECT_EQ(r[0].pipeline->jobs_error, "no pipeline id") << id;
  }
  for (std::string sha : {kSha.substr(1), kSha.substr(1) + "g"}) {
    std::vector<forges::Mr> r = {failed_request("1", sha)};
    read_failed_jobs(std::nullopt, "/p", github, r, forge.call());
    EXPECT_EQ(r[0].pipeline->jobs_error, "no head commit");
  }
  EXPECT_TRUE(forge.calls.empty());

  // A refusal of rights is kept for a while; a time-out is asked again.
  int list_calls = 0;
  forges::BoundForgeCall call = [&](const Argv&) -> forges::ForgeRun {
    ++list_calls;
    if (list_calls == 1) return forges::ForgeOutcome{"", "HTTP 401: Bad credentials (token=abcd1234efgh)", 1};
    return std::unexpected(std::string("gh did not answer in time"));
  };
  std::vector<forges::Mr> r = {failed_request("1")};
  read_failed_jobs(std::nullopt, "/p", github, r, call);
  EXPECT_EQ(r[0].pipeline->jobs_error, "failed jobs not readable: HTTP 401: Bad credentials (token=[redacted])");
  read_failed_jobs(std::nullopt, "/p", github, r, call);
  EXPECT_EQ(list_calls, 1);
  std::vector<forges::Mr> other = {failed_request("2")};
  read_failed_jobs(std::nullopt, "/p", github, other, call);
  read_failed_jobs(std::nullopt, "/p", github, other, call);
  EXPECT_EQ(other[0].pipeline->jobs_error, "failed jobs not readable: gh did not answer in time");
  EXPECT_EQ(list_calls, 3);
}

// Output stopped at the cap is a failure even when the program exited well:
// a log's first part is not its end, a list's first part is no list.
TEST(FailedJobs, CutAnswersAreFailures) {
  Fresh fresh;
  forges::ForgeOrigin origin{"gitlab.com", "g/p", forges::ForgeKind::GitLab};
  ScriptedForge forge;
  forge.answers[forges::gitlab_pipeline_jobs_args("gitlab.com", "g/p", 9)] = Json::array(
      {{{"id", 3}, {"name", "build"}, {"status", "failed"}}});
  forges::ForgeOutcome middle{"step 40\nERROR: an early line\n", "", 0};
  middle.cut = true;
  forge.outcomes[forges::gitlab_job_trace_args("gitlab.com", "g/p", 3)] = middle;
  std::vector<forges::Mr> requests = {failed_request("9")};
  read_failed_jobs(std::nullopt, "/p", origin, requests, forge.call());
  ASSERT_EQ(requests[0].pipeline->failed_jobs.size(), 1u);
  const auto& job = requests[0].pipeline->failed_jobs[0];
  EXPECT_EQ(job.log, "");
  EXPECT_EQ(job.log_error, std::string(forges::kAnswerTooLarge));

  forges::ForgeOutcome list{"[{\"id\": 4, \"name\": \"lint\", \"status\": \"failed\"}, {", "", 0};
  list.cut = true;
  forge.outcomes[forges::gitlab_pipeline_jobs_args("gitlab.com", "g/p", 10)] = list;
  std::vector<forges::Mr> listed = {failed_request("10")};
  read_failed_jobs(std::nullopt, "/p", origin, listed, forge.call());
  EXPECT_TRUE(listed[0].pipeline->failed_jobs.empty());
  EXPECT_EQ(listed[0].pipeline->jobs_error, "failed jobs not readable: " + std::string(forges::kAnswerTooLarge));
}

TEST(FailedJobs, SmallReaders) {
  EXPECT_EQ(clip_error_text(Json(std::string(150, 'a') + "\n" + std::string(150, 'b'))),
            std::string(150, 'a') + std::string(50, 'b'));
  EXPECT_EQ(clip_error_text(Json(3)), "");
  EXPECT_TRUE(ci_state_predicate({{"status", "failure"}}));
  EXPECT_TRUE(ci_state_predicate({{"status", 1}, {"state", "error"}}));
  EXPECT_FALSE(ci_state_predicate({{"status", "FAILURE"}}));
  Json scripts = {{"build", "make"}, {"prebuild", "x"}, {"pretest", "y"}, {"-x", "z"}, {"n", 1}};
  EXPECT_FALSE(npm_script_runnable(scripts, "prebuild", scripts["prebuild"]));
  EXPECT_TRUE(npm_script_runnable(scripts, "pretest", scripts["pretest"]));
  EXPECT_FALSE(npm_script_runnable(scripts, "-x", scripts["-x"]));
  EXPECT_FALSE(npm_script_runnable(scripts, "n", scripts["n"]));
}

}  // namespace
}  // namespace ondrel::pipelines
