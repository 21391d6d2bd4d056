// The failed jobs of a request's latest CI run, with the end of each log,
// masked (like forge and git error texts) before it is shown or handed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/secret_redaction.hpp"
#include "features/forges/cli.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/records.hpp"

namespace ondrel::pipelines {

// The masking of credentials is the one redaction pass of the core.
using secret_redaction::find_all_ignore_case;
using secret_redaction::kRedacted;
using secret_redaction::redact_secrets;

// ---- job logs

inline constexpr size_t kMaxJobs = 5;
inline constexpr size_t kLogLines = 15;
inline constexpr size_t kLogLineChars = 300;
inline constexpr size_t kLogBytes = 2048;

// A JSON string without control characters, first 200 characters, trimmed;
// "" for anything else.
std::string clip_error_text(const Json& value);
// A Gitea or Forgejo commit status that failed.
bool ci_state_predicate(const Json& status);
// Selection kind (0 plain failure, 1 allowed failure, 2 cancelled).
std::optional<int> gitlab_job_selected(const Json& job);
// Selection kind (0 failure, 1 cancelled).
std::optional<int> github_run_selected(const Json& run);
// Whether a package.json script is one to offer (not a pre/post hook of
// another script of the same object).
bool npm_script_runnable(const Json& scripts, const std::string& name, const Json& value);

// The error lines at the end of a job log, cleaned of redraws and escape
// sequences, masked, at most 15 lines and 2048 bytes.
std::string log_tail(std::string_view bytes);

forges::FailedJob gitea_failed_job(const Json& status);

// Fills `failed_jobs` and `jobs_error` of every failed or cancelled
// pipeline; read once per pipeline and head, then from memory.
void read_failed_jobs(const std::optional<std::string>& host, const std::string& cwd, const forges::ForgeOrigin& origin,
                      std::vector<forges::Mr>& requests, const forges::BoundForgeCall& call);

void clear_failed_jobs_cache_for_tests();

}  // namespace ondrel::pipelines
