#include "features/git/runners.hpp"

#include <sys/stat.h>

#include <atomic>
#include <limits>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel::git {

namespace {

using Clock = std::chrono::steady_clock;

// Output is read whole: a cut answer would read as a different repository
// state.
constexpr size_t kWholeOutput = std::numeric_limits<size_t>::max();

// git has no time limit here, but something it started may keep its pipes
// open after it ended; past this the output is not whole, and that is no
// answer.
constexpr std::chrono::milliseconds kGitDrainAfterExit = std::chrono::seconds(10);

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s) { return text::lines(s); }

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_unicode_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

process::Command quiet_git_command(const std::string& cwd, const EnvMap* env) {
  auto cmd = process::Command::argv("git");
  if (env)
    for (const auto& [k, v] : *env) cmd.env(k, v);
  cmd.in(cwd);
  cmd.env("GIT_OPTIONAL_LOCKS", "0")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_LITERAL_PATHSPECS", "1")
      .env("NO_COLOR", "1");
  return cmd;
}

void git_no_prompt_env(process::Command& cmd, const std::string& cwd, const EnvMap* env) {
  cmd.env("GIT_TERMINAL_PROMPT", "0")
      .env("GCM_INTERACTIVE", "never")
      .env("GIT_ASKPASS", "false")
      .env("SSH_ASKPASS", "false")
      .env("SSH_ASKPASS_REQUIRE", "never");
  if (auto ssh = git_ssh_command(cwd, env)) cmd.env("GIT_SSH_COMMAND", *ssh);
}

std::optional<std::string> env_value(const EnvMap* env, const std::string& name) {
  std::optional<std::string> value;
  if (env && !env->empty() && env->contains(name)) value = env->at(name);
  else value = text::env_text(name.c_str());
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> ensure_batch_mode(std::string_view command_text) {
  std::string_view t = text::trim(command_text);
  auto words = split_words(t);
  if (words.empty()) return std::nullopt;
  std::string_view program = words[0];
  while (!program.empty() && (program.front() == '"' || program.front() == '\'')) program.remove_prefix(1);
  while (!program.empty() && (program.back() == '"' || program.back() == '\'')) program.remove_suffix(1);
  if (size_t sep = program.find_last_of("/\\"); sep != std::string_view::npos) program.remove_prefix(sep + 1);
  const bool plain_ssh = program == "ssh" || text::iequals_ascii(program, "ssh.exe");
  const bool unsafe = t.find_first_of(";|$&`<>#()\n\r") != std::string_view::npos;
  const bool has_batch = text::ascii_lower(t).find("batchmode") != std::string::npos;
  if (unsafe || !plain_ssh || has_batch) return std::nullopt;
  return std::string(t) + " -o BatchMode=yes";
}

std::optional<std::string> git_ssh_command(const std::string& cwd, const EnvMap* env) {
  if (auto set = env_value(env, "GIT_SSH_COMMAND")) return ensure_batch_mode(*set);
  auto cmd = quiet_git_command(cwd, env);
  cmd.args = {"config", "--get", "core.sshCommand"};
  if (auto r = process::run(cmd, {.capture_stderr = false}); r && r->success() && !r->cut) {
    std::string configured(text::trim(process::utf8_lossy(r->out)));
    if (!configured.empty()) return ensure_batch_mode(configured);
  }
  if (env_value(env, "GIT_SSH")) return std::nullopt;
  return std::string("ssh -o BatchMode=yes");
}

std::expected<std::string, Failure> run_git(const std::string& cwd, const std::vector<std::string>& args) {
  auto cmd = quiet_git_command(cwd);
  cmd.args = args;
  auto r = process::run(cmd,
                        {.output_cap = kWholeOutput, .drain_after_exit = kGitDrainAfterExit, .error_numbers = true});
  if (!r) return std::unexpected(r.error().prefixed("git: "));
  if (r->cut) return std::unexpected(Failure(std::string(kOutputNotEnded)));
  if (!r->status.success()) return std::unexpected(redact_url_userinfo(text::trim(process::utf8_lossy(r->err))));
  return std::move(r->out);
}

std::expected<std::string, Failure> git_output(const std::string& cwd, const std::vector<std::string>& args) {
  auto out = TRY(run_git(cwd, args));
  return std::string(text::trim(process::utf8_lossy(out)));
}

std::optional<std::string> read_blob_if_present(const std::string& cwd, const std::string& object_name) {
  if (!run_git(cwd, {"cat-file", "-e", object_name})) return std::nullopt;
  auto blob = run_git(cwd, {"cat-file", "blob", object_name});
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

std::expected<ShellRun, Failure> run_git_shell(const std::string& cwd, const std::string& line,
                                               std::chrono::milliseconds time_limit) {
  std::string line_run = line;
  if (auto tool = locate_ondrel_program())
    line_run = process::shell_quote(text::utf8_lossy(*tool)) + " raw " + process::shell_quote(line);
  auto cmd = login_shell_command(line_run);
  cmd.in(cwd);
  cmd.env("NO_COLOR", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GH_PROMPT_DISABLED", "1")
      .env("GLAB_NO_PROMPT", "1")
      .env("GIT_EDITOR", "true")
      .env("GIT_LITERAL_PATHSPECS", "1");
  LoginEnv login = login_shell_env();
  if (auto ssh = git_ssh_command(cwd, login ? login.get() : nullptr)) cmd.env("GIT_SSH_COMMAND", *ssh);

  const auto start = Clock::now();
  // The output is read to the ends of the pipes, also while something the
  // line started holds them after the shell ended, but not past the limit:
  // an output still open then is a line that did not finish in time, and
  // what still holds it is killed with the rest of the line's group.
  auto run = process::run(cmd, {.output_cap = kWholeOutput,
                                .time_limit = time_limit,
                                .drain_after_exit = time_limit,
                                .end_group_when_cut = true,
                                .error_numbers = true});
  if (!run) return std::unexpected(std::move(run.error()));
  auto& r = *run;
  if (r.timed_out) return std::unexpected(Failure(ErrorCode::timed_out, std::string(kTimedOut)));

  // The shell itself ended: that is one call, however its output ended.
  auto words = split_words(line);
  std::string label = "cli raw ";
  for (size_t i = 0; i < words.size() && i < 2; ++i) label += (i ? " " : "") + std::string(words[i]);
  record_call_stats(label, Clock::now() - start, r.status.success());
  if (r.cut) return std::unexpected(Failure(ErrorCode::timed_out, std::string(kTimedOut)));

  std::string output = std::string(text::trim(process::utf8_lossy(r.out))) + "\n" +
                       std::string(text::trim(process::utf8_lossy(r.err)));
  return ShellRun{r.status.success(), redact_url_userinfo(text::trim(output))};
}

std::expected<std::string, Failure> run_git_shell_checked(const std::string& cwd, const std::string& line) {
  auto run = TRY(run_git_shell(cwd, line));
  if (run.ok) return std::move(run.output);
  std::string tail = last_lines(run.output, 12);
  return std::unexpected(tail.empty() ? std::string("The command failed.") : tail);
}

std::string last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> kept;
  for (auto line : split_lines(text))
    if (!text::trim(line).empty()) kept.push_back(line);
  std::string out;
  for (size_t i = kept.size() > n ? kept.size() - n : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string shell_quote_join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += process::shell_quote(a);
  }
  return out;
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 4095 || path.front() == '/') return false;
  for (size_t i = 0; i < path.size();)
    if (text::is_control(text::next_code_point(path, i))) return false;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty()) {
      if (piece == ".." || (piece == "." && first)) return false;
      first = false;
    }
    start = end + 1;
  }
  return true;
}

std::string one_line(std::string_view s, size_t limit) {
  std::string kept;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (!text::is_control(text::next_code_point(s, i))) kept.append(s.substr(at, i - at));
  }
  return text::first_chars(text::trim(kept), limit);
}

std::optional<std::string> check_repo_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxPaths) return std::string("No files given.");
  for (const auto& p : paths)
    if (!is_plain_relative_path(p)) return "Not a file of this repository: " + one_line(p, 120);
  return std::nullopt;
}

bool program_on_path(const std::string& name) { return find_program_path(name).has_value(); }

std::optional<std::string> find_program_path(const std::string& name) {
  std::string path;
  LoginEnv login = login_shell_env();
  if (login && login->contains("PATH")) path = login->at("PATH");
  else if (auto p = text::env_text("PATH")) path = *p;
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) folders.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  for (const auto& f : folders) {
    struct stat st{};
    if (::stat((f + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return f + "/" + name;
  }
  return std::nullopt;
}

std::string redact_url_userinfo(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = s.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < s.size()) {
      if (s[end] == '/' || s[end] == '"' || s[end] == '\'') break;
      size_t next = end;
      if (text::is_unicode_space(text::next_code_point(s, next))) break;
      end = next;
    }
    out.append(s.substr(pos, start - pos));
    std::string_view authority = s.substr(start, end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace ondrel::git
