// One open pull or merge request (`Mr`) with its latest CI run, as the
// three forges' answers fill it and as the interface receives it, and the
// readers of GitHub, GitLab and Gitea answers into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/change_size/change_size.hpp"
#include "records/record.hpp"

namespace ondrel::forges {

struct FailedJob {
  std::string name, stage, reason, log;
  std::optional<std::string> log_error;

  static constexpr std::string_view record_name = "FailedJob";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    using J = FailedJob;
    return std::tuple{required("name", &J::name), field("stage", &J::stage, Omit::when_empty),
                      required("reason", &J::reason), field("log", &J::log, Omit::when_empty),
                      field("log_error", &J::log_error, Omit::when_none)};
  }
};

struct Pipeline {
  std::string id, status, sha;
  std::vector<FailedJob> failed_jobs;
  std::optional<std::string> jobs_error;

  static constexpr std::string_view record_name = "Pipeline";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using P = Pipeline;
    return std::tuple{required("id", &P::id), required("status", &P::status), required("sha", &P::sha),
                      field("failed_jobs", &P::failed_jobs, Omit::when_empty),
                      field("jobs_error", &P::jobs_error, Omit::when_none)};
  }
};

struct Mr {
  uint64_t number = 0;
  std::string ref, title, url, branch;
  std::vector<std::string> labels;
  bool draft = false;
  std::optional<bool> conflicts;  // none: the forge has not worked it out
  std::string sha;
  std::optional<Pipeline> pipeline;
  std::optional<std::string> merge_refused, merge_retry;
  bool squash = false;
  std::string target;
  bool fork = false;
  std::vector<std::string> update_conflict;
  std::optional<std::string> update_failed, update_retry;
  std::optional<change_size::Size> size;
  std::optional<std::string> size_unknown;
  std::string author, created, updated;
  bool agent = false;
  std::string author_name, agent_name;
  std::optional<std::string> review;  // "approved" or "changes"
  // The changed files the listing gave (GitHub only); not written out.
  std::optional<std::vector<change_size::ChangedFile>> files;

  static constexpr std::string_view record_name = "Mr";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields() {
    return std::tuple{required("number", &Mr::number),
                      required("ref", &Mr::ref),
                      required("title", &Mr::title),
                      required("url", &Mr::url),
                      required("branch", &Mr::branch),
                      required("labels", &Mr::labels),
                      required("draft", &Mr::draft),
                      required("conflicts", &Mr::conflicts),
                      required("sha", &Mr::sha),
                      required("pipeline", &Mr::pipeline),
                      field("merge_refused", &Mr::merge_refused, Omit::when_none),
                      field("merge_retry", &Mr::merge_retry, Omit::when_none),
                      required("squash", &Mr::squash),
                      required("target", &Mr::target),
                      field("fork", &Mr::fork, Omit::when_false),
                      field("update_conflict", &Mr::update_conflict, Omit::when_empty),
                      field("update_failed", &Mr::update_failed, Omit::when_none),
                      field("update_retry", &Mr::update_retry, Omit::when_none),
                      field("size", &Mr::size, Omit::when_none),
                      field("size_unknown", &Mr::size_unknown, Omit::when_none),
                      field("author", &Mr::author, Omit::when_empty),
                      field("created", &Mr::created, Omit::when_empty),
                      field("updated", &Mr::updated, Omit::when_empty),
                      field("agent", &Mr::agent, Omit::when_false),
                      field("author_name", &Mr::author_name, Omit::when_empty),
                      field("agent_name", &Mr::agent_name, Omit::when_empty),
                      field("review", &Mr::review, Omit::when_none)};
  }
};

Json to_json(const FailedJob& j);
Json to_json(const Pipeline& p);
Json to_json(const Mr& m);

// Whether a "generated with" or "co-authored-by:" line names a coding agent.
bool mentions_coding_agent(std::string_view text);
// The agent such a line names (at most 40 characters), or "".
std::string agent_trailer(std::string_view text);

// GitHub's "--json" list (or a one-element list for a view).
std::vector<Mr> parse_gh_pr_list(const Json& value);
// A GitLab merge request object; none without a usable "iid".
std::optional<Mr> gitlab_request_record(const Json& mr);
// One element of a GitHub listing's "files"; none without a string "path".
std::optional<change_size::ChangedFile> github_changed_file(const Json& file);
// A Gitea pull object with the combined status of its head, when read.
std::optional<Mr> parse_gitea_pull(const Json& pull, const Json* status);
// A Gitea issue comment in the shape the verdict reader reads.
Json normalize_gitea_comment(const Json& comment);

// The non-negative integer, or none.
std::optional<uint64_t> json_u64(const Json& v);
// The member's text, or "".
std::string json_text(const Json& obj, std::string_view key);

}  // namespace ondrel::forges
