// Running the forges' own programs (gh, glab, tea): the environment they
// get, the time limit, reading what they answered, the texts callers show,
// and every argument list the review code hands them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/forges/origin.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::forges {

// A forge program's finished run; `code` is -1 when a signal ended it.
struct ForgeOutcome {
  std::string out;  // bytes
  std::string err;  // bytes
  int32_t code = -1;
  bool cut = false;  // standard output stopped at a cap: what came is no whole answer
  // A cut run failed, whatever its code: its output is not all it wrote.
  bool ok() const { return code == 0 && !cut; }
  bool operator==(const ForgeOutcome&) const = default;
};
// An outcome, or the failure saying why the program could not run or end
// (the code missing: the program is not there).
using ForgeRun = std::expected<ForgeOutcome, Failure>;

using EnvMap = std::map<std::string, std::string>;

struct ForgeRunLimits {
  std::chrono::milliseconds time_limit{60000};
  // Every byte is kept: a job log's last lines are at its very end, and a
  // list cut short would no longer read as JSON.
  size_t output_cap = SIZE_MAX;
};

// The search path a forge program is looked up on: the login PATH (else
// ours) followed by ":/opt/homebrew/bin:/usr/local/bin".
std::string forge_search_path(const std::optional<EnvMap>& login);
// The program's full path: the first absolute folder of `search_path`
// holding a regular file of that name; "missing" (code missing) otherwise.
std::expected<std::string, Failure> find_forge_program(const std::string& name, const std::string& search_path);

// The variable from the login environment, else from ours.
std::optional<std::string> forge_env_var(const std::optional<EnvMap>& login, const std::string& name);
// The hosts named under "hosts:" of glab's configuration text, lowered.
std::vector<std::string> glab_config_hosts(std::string_view config);
// Whether GitLab tokens of the environment may go to the origin's host.
bool gitlab_tokens_allowed(const std::optional<EnvMap>& login, std::string_view host);
// The child's whole environment for a run against `origin`.
EnvMap forge_child_env(const std::optional<EnvMap>& login, const ForgeOrigin& origin);

// Runs one forge command line on this computer (program name first).
ForgeRun forge_cli_env(const std::optional<EnvMap>& login, const std::string& cwd, const std::vector<std::string>& args,
                       const ForgeOrigin& origin, const ForgeRunLimits& limits = {});

// Reads tea's HTTP status line (printed with "-i") into the outcome: a
// status outside 200-299 becomes a failed run with that status as its code.
ForgeOutcome tea_api_result(ForgeOutcome run);

// Runs the call for the place: here with the login environment (and, for
// Gitea, the tea login of the origin's host), or on the host through its
// file service. `limits` hold for a run on this computer.
ForgeRun resolve_forge_access(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& cwd, const std::vector<std::string>& args, const ForgeOrigin& origin,
                              const ForgeRunLimits& limits = {});

// A call bound to one place and origin.
using BoundForgeCall = std::function<ForgeRun(const std::vector<std::string>&)>;
BoundForgeCall bound_forge_call(HostFileService& host_files, std::optional<std::string> host, std::string cwd,
                                ForgeOrigin origin);

// ---- texts

// A cut run's text says its answer was too large.
inline constexpr std::string_view kAnswerTooLarge = "the forge's answer is too large to read here";
std::string cli_error_text(const ForgeOutcome& run);
// The sentence of a failure that may pass when the call is made again (the
// forge or the link did not answer); none for one that lasts (a call the host
// does not run, no forge origin, no login: codes unsupported, no_remote,
// needs_login) and for the forge's own refusals.
std::optional<std::string> passing_failure(const ForgeRun& run);
bool is_auth_failure_text(std::string_view text);
// The JSON value from the first "[" or "{" to the end (white space may follow).
std::optional<Json> parse_json_text(std::string_view text);
// As parse_json_text, trying each later bracket when one does not parse.
std::optional<Json> scan_json_text(std::string_view text);
// A sentence with the user information of URLs blanked out.
std::string redact_reason(std::string_view text);

// The JSON the call printed, or the sentence saying why there is none.
std::expected<Json, std::string> forge_call_json(const BoundForgeCall& call, const std::vector<std::string>& args,
                                                 ForgeKind kind);
// The failed form of the forge commands' answers: {"ok": false, "reason"}.
struct Refused {
  Always<false> ok;
  std::string reason;

  static constexpr std::string_view record_name = "Refused";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("ok", &Refused::ok), required("reason", &Refused::reason)};
  }
};
// {"ok": true}: the work was done.
struct Done {
  Always<true> ok;

  static constexpr std::string_view record_name = "Done";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("ok", &Done::ok)}; }
};
// The reason with the user information of URLs blanked out.
Refused refused(std::string_view reason);
// Done for a successful run, else why not.
std::variant<Refused, Done> forge_run_result(const ForgeRun& run);

// The same as JSON.
Json forge_run_answer(const ForgeRun& run);
Json failure_answer(std::string_view reason);

// ---- argument lists

std::vector<std::string> gh_pr_list_args(const std::string& repo);
std::vector<std::string> glab_mr_list_args(const std::string& repo);
std::vector<std::string> gitea_pulls_list_args(const std::string& repo);
std::vector<std::string> github_check_runs_args(const std::string& repo, const std::string& sha);
std::vector<std::string> gh_api_args(const std::string& repo, uint64_t job);
std::vector<std::string> gitlab_pipeline_jobs_args(const std::string& host, const std::string& repo, uint64_t pipeline);
std::vector<std::string> gitlab_job_trace_args(const std::string& host, const std::string& repo, uint64_t job);
std::vector<std::string> tea_api_get_path(const std::string& repo, const std::string& sha);
std::vector<std::string> gh_pr_merge_args(const std::string& repo, uint64_t number, const std::string& sha);
std::vector<std::string> glab_mr_merge_args(const std::string& repo, uint64_t number, const std::string& sha);
std::vector<std::string> gh_pr_view_args(const std::string& repo, uint64_t number);
std::vector<std::string> gh_pr_diff_args(const std::string& repo, uint64_t number);
std::vector<std::string> gh_pr_comment_args(const std::string& repo, uint64_t number, const std::string& body);
std::vector<std::string> gh_pr_list_head_args(const std::string& repo, const std::string& branch);
std::vector<std::string> github_repo_args(const std::string& repo);
std::vector<std::string> github_user_args();
std::vector<std::string> glab_mr_view_args(const std::string& repo, uint64_t number);
std::vector<std::string> glab_mr_note_args(const std::string& repo, uint64_t number, const std::string& body);
std::vector<std::string> gitlab_project_args(const std::string& host, const std::string& repo);
std::vector<std::string> gitlab_branch_requests_args(const std::string& host, const std::string& repo,
                                                     const std::string& branch);
std::vector<std::string> gitlab_mr_notes_args(const std::string& host, const std::string& repo, uint64_t number);
std::vector<std::string> gitlab_mr_diffs_page_args(const std::string& host, const std::string& repo, uint64_t number,
                                                   int page);
std::vector<std::string> gitlab_user_args(const std::string& host);
std::vector<std::string> gitlab_upload_args(const std::string& host, const std::string& repo, const std::string& secret,
                                            const std::string& file);
std::vector<std::string> tea_api_get_args(const std::string& path);
std::vector<std::string> tea_api_post_args(const std::string& body, const std::string& path);
std::vector<std::string> gitea_merge_request(const std::string& repo, uint64_t number, const std::string& sha);
std::vector<std::string> gitea_comment_request(const std::string& repo, uint64_t number, const std::string& text);

}  // namespace ondrel::forges
