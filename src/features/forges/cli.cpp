/*
 * Runs the forge programs gh, glab and tea and turns what they print into answers the rest of the
 * program can use. The argument builders at the end make a command line, resolve_forge_access runs
 * it on a host or locally, and a local run goes through forge_cli_env, which finds the program and
 * builds its environment from the login shell's variables. For Gitea the HTTP status that tea
 * reports is then folded into the exit code, so that later steps judge the three tools alike. The
 * text helpers pick a reason out of a failed run, sort failures into passing and lasting ones, and
 * find JSON in mixed output.
 */
#include "features/forges/cli.hpp"

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/runners.hpp"
#include "features/hostfs/helpers.hpp"

// POSIX leaves this declaration to the program; forge_child_env walks it to copy this process's
// variables.
extern char** environ;

namespace ondrel::forges {

namespace {

std::string decimal(uint64_t n) { return std::to_string(n); }

// A variable of this process as its bytes: a folder need not be UTF-8.
std::optional<std::string> process_env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The login shell's value wins, even an empty one. This process's own variable is asked only when
// the login map is absent or lacks the name.
std::optional<std::string> forge_env_var(const std::optional<EnvMap>& login, const std::string& name) {
  if (login) {
    auto it = login->find(name);
    if (it != login->end()) return it->second;
  }
  return process_env_bytes(name.c_str());
}

// The two added folders come last, so a program found through the user's own PATH wins. With no
// PATH at all the result starts with a colon, and find_forge_program skips that empty entry.
std::string forge_search_path(const std::optional<EnvMap>& login) {
  std::string path;
  if (login && login->contains("PATH")) path = login->at("PATH");
  else path = process_env_bytes("PATH").value_or("");
  return path + ":/opt/homebrew/bin:/usr/local/bin";
}

// Walks the folders in order and returns the first regular file of that name as a full path. For
// "/a:/b" it tries "/a" with start 0, then "/b" with start 3, and ends once start passes the
// length.
std::expected<std::string, Failure> find_forge_program(const std::string& name, const std::string& search_path) {
  // A name with a slash would be a path rather than a program looked up.
  if (name.empty() || name.find('/') != std::string::npos)
    return std::unexpected(Failure(ErrorCode::missing, "missing"));
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // One past the end stops the loop after the last folder; the size itself would still pass the
    // loop's test and give one more, empty entry.
    start = colon == std::string::npos ? search_path.size() + 1 : colon + 1;
    // Only absolute folders: an empty or relative entry would find a
    // program in whatever folder the call runs in (the project's own).
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = join_path(dir, name);
    struct stat st{};
    // stat follows symbolic links, so a link to a program is found, while a folder of the same
    // name is passed over.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
  }
  return std::unexpected(Failure(ErrorCode::missing, "missing"));
}

// Reads just enough of the YAML to list the keys directly under a top-level "hosts:", in lower
// case and without quotes. With "hosts:", then "  Git.Corp:", then "    user: me", the result is
// git.corp: the first nested line fixes the indent at 2, and the deeper line is left out. Names
// that occur twice are kept twice.
std::vector<std::string> glab_config_hosts(std::string_view config) {
  std::vector<std::string> hosts;
  bool in_hosts = false;
  size_t indent = 0;  // 0: not fixed yet
  for (std::string_view line : git::split_lines(config)) {
    line = text::trim_end(line);
    std::string_view body = text::trim_start(line);
    // Blank lines and comments are skipped before the depth is taken, so a comment at the left
    // edge does not end the hosts block.
    if (body.empty() || body.front() == '#') continue;
    size_t depth = line.size() - body.size();
    // Any other top-level key closes the block, and the indent is measured anew for the next one.
    if (depth == 0) {
      in_hosts = line == "hosts:";
      indent = 0;
      continue;
    }
    if (!in_hosts) continue;
    if (indent == 0) indent = depth;
    // A host's line holds nothing after its colon; a key with a value at the same depth is not
    // taken for a host.
    if (depth != indent || !body.ends_with(':')) continue;
    std::string_view name = body.substr(0, body.size() - 1);
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    hosts.push_back(text::ascii_lower(name));
  }
  return hosts;
}

// Tells whether the user has tied GitLab to this host, either by GITLAB_HOST or by an entry in
// glab's configuration. forge_child_env asks it before letting tokens from the environment go
// along. `host` must be in lower case, since only the other side is lowered.
bool gitlab_tokens_allowed(const std::optional<EnvMap>& login, std::string_view host) {
  if (auto g = forge_env_var(login, "GITLAB_HOST")) {
    std::string_view v = text::trim(*g);
    // Scheme, port and path are cut off in turn, so "https" with host Git.Corp and port 8443 is
    // compared as git.corp. Without a port or path the whole rest is kept.
    if (auto sep = v.find("://"); sep != std::string_view::npos) v = v.substr(sep + 3);
    v = v.substr(0, v.find_first_of(":/"));
    if (text::ascii_lower(v) == host) return true;
  }
  EnvLookup lookup = [&](std::string_view name) { return forge_env_var(login, std::string(name)); };
  std::vector<std::string> dirs;
  if (auto d = forge_env_var(login, "GLAB_CONFIG_DIR")) dirs.push_back(*d);
  // The folders from user_config_dir are read as well as GLAB_CONFIG_DIR, not instead of it; a
  // host named in any of them counts.
  for (auto& d : user_config_dir("glab-cli", lookup)) dirs.push_back(std::move(d));
  std::string joined;
  bool first = true;
  for (const auto& dir : dirs) {
    auto content = read_folder_config_yml(dir);
    // A folder whose configuration cannot be read is passed over; with none readable the answer is
    // no.
    if (!content) continue;
    // The line break keeps the last line of one file from running into the first line of the next,
    // which would hide a "hosts:" there.
    if (!first) joined += '\n';
    joined += *content;
    first = false;
  }
  for (const auto& h : glab_config_hosts(joined))
    if (h == host) return true;
  return false;
}

// Builds the child's whole environment in layers: this process's variables, the login shell's over
// them, then the fixed settings, then the removals. The order matters, because a removal made
// before the login layer would be undone by it.
EnvMap forge_child_env(const std::optional<EnvMap>& login, const ForgeOrigin& origin) {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  if (login)
    for (const auto& [k, v] : *login) env[k] = v;
  env["PATH"] = forge_search_path(login);
  // The child has nobody to answer a question, so prompts are turned off, and colour codes would
  // get into text that is parsed or shown.
  for (const char* name : {"GH_PROMPT_DISABLED", "GLAB_NO_PROMPT", "NO_COLOR"}) env[name] = "1";
  // These could supply a token or a server other than the one the origin stands for, so they go
  // for every kind of forge.
  for (const char* name : {"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GITLAB_URI", "GITLAB_API_HOST"})
    env.erase(name);
  switch (origin.kind) {
    case ForgeKind::GitHub: env["GH_HOST"] = std::string(kGitHubHost); break;
    case ForgeKind::Gitea:
      // The login is chosen by name on the command line, in resolve_forge_access; a server or
      // token from the environment must not compete with it.
      env.erase("GITEA_SERVER_URL");
      env.erase("GITEA_SERVER_TOKEN");
      break;
    case ForgeKind::GitLab:
      // A token variable names no host of its own. Left in place, it would be sent to whatever
      // host the folder's origin points at. The check reads `login` and not `env`, so GITLAB_HOST
      // set below has no influence on it.
      if (!gitlab_tokens_allowed(login, origin.host))
        for (const char* name : {"GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN"}) env.erase(name);
      env["GITLAB_HOST"] = origin.host;
      break;
  }
  return env;
}

// Runs one program on this machine; args.front() is its bare name and the rest its arguments. A
// program that ran and failed is still an outcome with its code, while an error means it was not
// found, did not start or gave no full answer in time.
ForgeRun forge_cli_env(const std::optional<EnvMap>& login, const std::string& cwd, const std::vector<std::string>& args,
                       const ForgeOrigin& origin, const ForgeRunLimits& limits) {
  if (args.empty()) return std::unexpected(Failure(ErrorCode::missing, "missing"));
  auto program = TRY(find_forge_program(args.front(), forge_search_path(login)));
  process::Command cmd = process::Command::argv(program, {args.begin() + 1, args.end()});
  // Without this the child could inherit the very variables forge_child_env has removed.
  cmd.clear_env = true;
  for (auto& [k, v] : forge_child_env(login, origin)) cmd.env(k, v);
  cmd.in(cwd);
  process::RunOptions opts;
  opts.output_cap = limits.output_cap;
  opts.time_limit = limits.time_limit;
  // Something the program started (a credential helper) may hold its pipes
  // after it ended: they are read to their ends within the time limit, and
  // an output still open then is no answer.
  opts.drain_after_exit = limits.time_limit;
  const std::string late = args.front() + " did not answer in time";
  const auto start = std::chrono::steady_clock::now();
  auto child = TRY(sentence_only(process::spawn_for(cmd, opts)));
  // A child whose state cannot be asked (or whose output found no thread to
  // read it) has been killed and reaped.
  auto ran = process::run_started(std::move(child), opts, start);
  if (!ran) return std::unexpected(late);
  auto& r = *ran;
  // Here `cut` means an output was still open at the end of the wait; output over the size cap is
  // the separate `out_truncated`, passed on below as the outcome's own `cut`.
  if (r.timed_out || r.cut) return std::unexpected(late);
  ForgeOutcome out;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  // A program ended by a signal has no exit code; -1 keeps it from looking like a success.
  out.code = r.status.exited ? r.status.code : -1;
  out.cut = r.out_truncated;
  return out;
}

namespace {

// The status of an "HTTP/1.1 404 Not Found" line; none when it names none.
std::optional<int> http_status_of(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("HTTP/")) return std::nullopt;
  auto words = git::split_words(line);
  if (words.size() < 2) return std::nullopt;
  std::string_view w = words[1];
  // A leading plus sign is accepted, so "+200" reads as 200; any other character that is no digit
  // gives none.
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  int n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n stays below 655360 and a long row of digits cannot overflow
    // it.
    if (n > 65535) return std::nullopt;
  }
  return n;
}

// tea prints the status line on standard error.
std::optional<int> tea_status(const ForgeOutcome& run) {
  // The first line that starts with "HTTP/" decides, even when no status can be read from it;
  // later ones are not tried.
  for (auto line : git::split_lines(run.err))
    if (line.size() > 4 && line.starts_with("HTTP/")) return http_status_of(line);
  return std::nullopt;
}

}  // namespace

// Turns an HTTP refusal that tea reported with exit code 0 into a failed run. A 404 whose body has
// the message "not found" comes back with code 404 and "404: not found" as its error text. A run
// that already failed, or one without a status line, is returned as it is.
ForgeOutcome tea_api_result(ForgeOutcome run) {
  if (run.code != 0) return run;
  auto status = tea_status(run);
  if (!status) return run;
  if (*status >= 200 && *status <= 299) {
    // On success standard error holds the response's head and no complaint, so it is dropped.
    run.err.clear();
    return run;
  }
  std::string message;
  // The body is only searched for a reason; if it is no JSON object or has no string "message",
  // the general sentence below is used.
  if (auto body = parse_json_text(process::utf8_lossy(run.out)); body && body->is_object()) {
    auto it = body->find("message");
    if (it != body->end() && it->is_string())
      message = text::first_chars(text::trim(it->get_ref<const std::string&>()), 300);
  }
  if (message.empty()) message = "the forge refused the call";
  run.code = *status;
  run.err = std::to_string(*status) + ": " + message;
  return run;
}

// The one way in for a forge call. With a host the command goes to that host's file service, and
// neither the login variables nor `limits` play a part; otherwise it runs here. Gitea's status is
// folded in after both ways, so callers need not know where the call ran.
ForgeRun resolve_forge_access(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& cwd, const std::vector<std::string>& args, const ForgeOrigin& origin,
                              const ForgeRunLimits& limits) {
  ForgeRun run;
  if (host) {
    auto r = TRY(host_forge_call(host_files, host, cwd, args));
    run = ForgeOutcome{std::move(r.out), std::move(r.err), r.code, r.cut};
  } else {
    std::optional<EnvMap> login;
    // If the login shell's environment cannot be had, `login` stays empty and the lookups fall
    // back to this process's variables.
    if (auto env = login_shell_env()) login = *env;
    if (origin.kind == ForgeKind::Gitea) {
      // Looked up for each call, by the origin's host. Without a matching login the call ends
      // here, before tea is started.
      auto name = tea_login_for_host(origin.host, read_tea_config(login));
      if (!name)
        return std::unexpected(
            Failure(ErrorCode::needs_login, "tea has no login for " + origin.host + " (sign in with tea login add)"));
      run = forge_cli_env(login, cwd, tea_login_args(args, *name), origin, limits);
    } else {
      run = forge_cli_env(login, cwd, args, origin, limits);
    }
  }
  if (run && origin.kind == ForgeKind::Gitea) return tea_api_result(std::move(*run));
  return run;
}

// Binds everything but the arguments, so callers can make many calls against one folder. The file
// service is held by reference and must outlive the returned call; host, folder and origin are
// kept by value. Calls made this way use the default limits.
BoundForgeCall bound_forge_call(HostFileService& host_files, std::optional<std::string> host, std::string cwd,
                                ForgeOrigin origin) {
  return [&host_files, host = std::move(host), cwd = std::move(cwd),
          origin = std::move(origin)](const std::vector<std::string>& args) {
    return resolve_forge_access(host_files, host, cwd, args, origin);
  };
}

// ---- texts

std::string cli_error_text(const ForgeOutcome& run) {
  // Its last lines are missing: what it wrote first is no reason.
  if (run.cut) return std::string(kAnswerTooLarge);
  std::string chosen = process::utf8_lossy(run.err);
  // Standard output is asked only when standard error is blank, as some failures are told there.
  if (text::trim(chosen).empty()) chosen = process::utf8_lossy(run.out);
  for (auto line : git::split_lines(chosen)) {
    line = text::trim(line);
    // A line that says nothing but "error" is a heading; the reason stands on a later line. For
    // "ERROR" followed by "not found" the result is "not found".
    if (line.empty() || text::iequals_ascii(line, "error")) continue;
    return text::first_chars(line, 300);
  }
  return "failed";
}

// Gives the reason when trying again later may help, and none when it would not. It does not look
// at the exit code, so it is meant for runs already known to have failed.
std::optional<std::string> passing_failure(const ForgeRun& run) {
  if (!run) {
    // What the host's file service does not run, a folder without a forge
    // origin, a tool without a login: the same again until someone acts.
    const std::string low = text::ascii_lower(run.error().sentence);
    // Here the list names the lasting failures, and whatever is not on it counts as passing. For
    // the program's own words below it is the other way round: only listed words count as passing.
    // The entries must be in lower case, as the text is lowered first.
    for (const char* lasting : {"is not offered", "not offered:", "does not match the folder's origin",
                                "no forge origin", "has no login for", "outside the jail"})
      if (low.find(lasting) != std::string::npos) return std::nullopt;
    return run.error().sentence;
  }
  // The forge program's own words.
  std::string e = cli_error_text(*run);
  std::string low = text::ascii_lower(e);
  for (const char* passing :
       {"timeout", "timed out", "did not answer", "dial tcp", "no such host", "connection refused", "connection reset",
        "could not resolve", "temporarily", "502", "503", "504", "eof"})
    if (low.find(passing) != std::string::npos) return e;
  return std::nullopt;
}

// Looks for the words anywhere in the text, in any case: "HTTP 401: Bad credentials" matches by
// its number alone.
bool is_auth_failure_text(std::string_view t) {
  std::string low = text::ascii_lower(t);
  for (const char* w : {"401", "403", "unauthorized", "forbidden"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

namespace {

std::optional<Json> parse_from(std::string_view text, size_t at) {
  auto v = json::parse(text.substr(at));
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Skips any text before the first bracket and tries to parse from there, once. If that bracket
// belongs to a notice and not to the JSON, the result is none; scan_json_text goes on searching.
std::optional<Json> parse_json_text(std::string_view t) {
  auto at = t.find_first_of("[{");
  if (at == std::string_view::npos) return std::nullopt;
  return parse_from(t, at);
}

// Tries each opening bracket in turn until one parses. In "[warn] {"a":1}" the try at "[warn]"
// fails and the one at the brace gives the object. A broken outer value can therefore yield a
// whole inner one, which is why callers must rule out cut output first.
std::optional<Json> scan_json_text(std::string_view t) {
  size_t at = t.find_first_of("[{");
  while (at != std::string_view::npos) {
    if (auto v = parse_from(t, at)) return v;
    at = t.find_first_of("[{", at + 1);
  }
  return std::nullopt;
}

// Takes user names and passwords out of URLs, which git and the forge tools may repeat in their
// messages.
std::string redact_reason(std::string_view t) { return git::redact_url_userinfo(t); }

// Runs the call and returns its JSON, or one sentence saying why there is none. The order of the
// checks matters: a cut answer is refused first, then a failed run, and only then is the output
// searched.
std::expected<Json, std::string> forge_call_json(const BoundForgeCall& call, const std::vector<std::string>& args,
                                                 ForgeKind kind) {
  auto run = TRY(sentence_only(call(args)));
  // A cut answer may still hold a whole inner value; it is no answer.
  if (run.cut) return std::unexpected(std::string(forge_tool_name(kind)) + " did not answer in JSON");
  if (!run.ok()) return std::unexpected(cli_error_text(run));
  if (auto v = scan_json_text(process::utf8_lossy(run.out))) return std::move(*v);
  return std::unexpected(std::string(forge_tool_name(kind)) + " did not answer in JSON");
}

// Every refusal built here passes through the redaction, so the answers below need not do it
// themselves.
Refused refused(std::string_view reason) { return {{}, redact_reason(reason)}; }

// Keeps only whether the call worked; the output of a good run is dropped. A call that never ran
// and a program that failed both become a refusal with a reason.
std::variant<Refused, Done> forge_run_result(const ForgeRun& run) {
  if (!run) return refused(run.error().sentence);
  if (!run->ok()) return refused(cli_error_text(*run));
  return Done{};
}

Json failure_answer(std::string_view reason) { return write_record(refused(reason)); }

Json forge_run_answer(const ForgeRun& run) { return write_record(forge_run_result(run)); }

// ---- argument lists

std::vector<std::string> gh_pr_list_args(const std::string& repo) {
  return {"gh",
          "pr",
          "list",
          "-R",
          repo,
          "--state",
          "open",
          "--limit",
          "50",
          "--json",
          "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,labels,mergeable,"
          "statusCheckRollup,files,author,createdAt,updatedAt,body,reviewDecision"};
}
// glab takes the host from GITLAB_HOST, which forge_child_env sets to the origin's, so the "mr"
// commands need no host argument as the "api" ones do.
std::vector<std::string> glab_mr_list_args(const std::string& repo) {
  return {"glab", "mr", "list", "-R", repo, "-F", "json", "-P", "50"};
}
std::vector<std::string> gitea_pulls_list_args(const std::string& repo) {
  return tea_api_get_args("repos/" + repo + "/pulls?state=open&sort=recentupdate&limit=50");
}
// Up to 100 check runs come back in one page; further pages are not asked for.
std::vector<std::string> github_check_runs_args(const std::string& repo, const std::string& sha) {
  return {"gh", "api", "--hostname", std::string(kGitHubHost),
          "repos/" + repo + "/commits/" + sha + "/check-runs?per_page=100"};
}
std::vector<std::string> gh_api_args(const std::string& repo, uint64_t job) {
  return {"gh", "api", "--hostname", std::string(kGitHubHost),
          "repos/" + repo + "/actions/jobs/" + decimal(job) + "/logs"};
}
std::vector<std::string> gitlab_pipeline_jobs_args(const std::string& host, const std::string& repo,
                                                   uint64_t pipeline) {
  return {"glab", "api", "--hostname", host,
          "projects/" + gitlab_project_id(repo) + "/pipelines/" + decimal(pipeline) + "/jobs?per_page=100"};
}
// The answer is the job's log as plain text, so it is not one for forge_call_json.
std::vector<std::string> gitlab_job_trace_args(const std::string& host, const std::string& repo, uint64_t job) {
  return {"glab", "api", "--hostname", host,
          "projects/" + gitlab_project_id(repo) + "/jobs/" + decimal(job) + "/trace"};
}
std::vector<std::string> tea_api_get_path(const std::string& repo, const std::string& sha) {
  return tea_api_get_args("repos/" + repo + "/commits/" + sha + "/status");
}
// The merge is bound to the commit the caller saw: if the branch has moved on since, gh refuses
// and does not merge unseen commits. The branch is deleted after the merge.
std::vector<std::string> gh_pr_merge_args(const std::string& repo, uint64_t number, const std::string& sha) {
  return {"gh", "pr", "merge", decimal(number), "-R", repo, "--merge", "--match-head-commit", sha, "--delete-branch"};
}
// `sha` guards against a moved branch as in gh_pr_merge_args. Auto-merge is turned off so that
// glab merges now or fails, and does not leave the merge waiting for a pipeline; "--yes" answers
// the question nobody is there to answer.
std::vector<std::string> glab_mr_merge_args(const std::string& repo, uint64_t number, const std::string& sha) {
  return {"glab", "mr",    "merge", decimal(number),          "-R",
          repo,   "--sha", sha,     "--remove-source-branch", "--auto-merge=false",
          "--yes"};
}
std::vector<std::string> gh_pr_view_args(const std::string& repo, uint64_t number) {
  return {"gh",
          "pr",
          "view",
          decimal(number),
          "-R",
          repo,
          "--json",
          "number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,isCrossRepository,"
          "isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments"};
}
// Colour is turned off so that the diff holds no escape codes.
std::vector<std::string> gh_pr_diff_args(const std::string& repo, uint64_t number) {
  return {"gh", "pr", "diff", decimal(number), "-R", repo, "--color", "never"};
}
// The body is a single argument and passes through no shell, so quotes and line breaks need no
// escaping.
std::vector<std::string> gh_pr_comment_args(const std::string& repo, uint64_t number, const std::string& body) {
  return {"gh", "pr", "comment", decimal(number), "-R", repo, "--body", body};
}
std::vector<std::string> gh_pr_list_head_args(const std::string& repo, const std::string& branch) {
  return {"gh",
          "pr",
          "list",
          "-R",
          repo,
          "--head",
          branch,
          "--state",
          "open",
          "--limit",
          "20",
          "--json",
          "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,author"};
}
std::vector<std::string> github_repo_args(const std::string& repo) {
  return {"gh", "api", "--hostname", std::string(kGitHubHost), "repos/" + repo};
}
std::vector<std::string> github_user_args() { return {"gh", "api", "--hostname", std::string(kGitHubHost), "user"}; }
std::vector<std::string> glab_mr_view_args(const std::string& repo, uint64_t number) {
  return {"glab", "mr", "view", decimal(number), "-R", repo, "-F", "json"};
}
std::vector<std::string> glab_mr_note_args(const std::string& repo, uint64_t number, const std::string& body) {
  return {"glab", "mr", "note", decimal(number), "-R", repo, "-m", body};
}
std::vector<std::string> gitlab_project_args(const std::string& host, const std::string& repo) {
  return {"glab", "api", "--hostname", host, "projects/" + gitlab_project_id(repo)};
}
// The branch name goes into a query, so it is encoded: an "&" in "fix/a&b" would otherwise end the
// value and begin another parameter.
std::vector<std::string> gitlab_branch_requests_args(const std::string& host, const std::string& repo,
                                                     const std::string& branch) {
  return {"glab", "api", "--hostname", host,
          "projects/" + gitlab_project_id(repo) +
              "/merge_requests?state=opened&source_branch=" + percent_encode_bytes(branch) + "&per_page=20"};
}
// Sorted newest first, so with more than 100 notes it is the oldest that are left out.
std::vector<std::string> gitlab_mr_notes_args(const std::string& host, const std::string& repo, uint64_t number) {
  return {"glab", "api", "--hostname", host,
          "projects/" + gitlab_project_id(repo) + "/merge_requests/" + decimal(number) +
              "/notes?per_page=100&sort=desc&order_by=created_at"};
}
// GitLab counts pages from 1; the caller asks for one page after another, 100 files at a time.
std::vector<std::string> gitlab_mr_diffs_page_args(const std::string& host, const std::string& repo, uint64_t number,
                                                   int page) {
  return {"glab", "api", "--hostname", host,
          "projects/" + gitlab_project_id(repo) + "/merge_requests/" + decimal(number) +
              "/diffs?per_page=100&page=" + std::to_string(page)};
}
std::vector<std::string> gitlab_user_args(const std::string& host) {
  return {"glab", "api", "--hostname", host, "user"};
}
std::vector<std::string> gitlab_upload_args(const std::string& host, const std::string& repo, const std::string& secret,
                                            const std::string& file) {
  return {"glab", "api", "--hostname", host, "projects/" + gitlab_project_id(repo) + "/uploads/" + secret + "/" + file};
}
// "-i" makes tea print the response's status line, which tea_api_result needs to tell a refusal
// from a success.
std::vector<std::string> tea_api_get_args(const std::string& path) { return {"tea", "api", "-i", path}; }
std::vector<std::string> tea_api_post_args(const std::string& body, const std::string& path) {
  return {"tea", "api", "-i", "-X", "POST", "-d", body, path};
}
// The body is built as JSON and then dumped, so values are escaped properly. "head_commit_id"
// makes Gitea refuse the merge when the head is no longer `sha`.
std::vector<std::string> gitea_merge_request(const std::string& repo, uint64_t number, const std::string& sha) {
  Json body = Json::object();
  body["Do"] = "merge";
  body["head_commit_id"] = sha;
  body["delete_branch_after_merge"] = true;
  return tea_api_post_args(json::dump(body), "repos/" + repo + "/pulls/" + decimal(number) + "/merge");
}
// Gitea keeps a pull request's comments under the issue of the same number, hence "issues" in the
// path.
std::vector<std::string> gitea_comment_request(const std::string& repo, uint64_t number, const std::string& text) {
  Json body = Json::object();
  body["body"] = text;
  return tea_api_post_args(json::dump(body), "repos/" + repo + "/issues/" + decimal(number) + "/comments");
}

}  // namespace ondrel::forges
