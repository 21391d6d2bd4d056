/*
 * Runs scripts over ssh or in the local login shell and turns failures into sentences. There are
 * two paths: ssh_run hands back whatever exit code ssh gave, while the shell runners go through
 * capture_with, and on a host exit code 255 becomes an error there. Fed and streamed runs differ
 * only in the options they pass down that second path. Both paths keep the output whole and give
 * up at the time limit. The wording of explain_ssh_error matters beyond display, because
 * host_unreached_text searches for part of it.
 */
#include "features/remote/runner.hpp"

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

std::chrono::milliseconds to_ms(Limit limit) {
  // Rounding up keeps a tiny limit from becoming zero: 1 ns gives 1 ms. A negative limit gives 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
  return std::max(ms, std::chrono::milliseconds(0));
}

// Drops the fraction, for messages only: 1500 ms reads "1".
std::string whole_seconds(Limit limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::optional<int> exit_code_of(const process::ExitStatus& s) {
  if (s.exited) return s.code;
  return std::nullopt;
}

// Output is read to the ends of the pipes, also when something the child
// started holds them after it ended, but never past the time limit: a read
// cut there is answered as a time-out, not as the whole output.
void run_to_the_ends(process::RunOptions& opts, Limit limit) {
  opts.time_limit = to_ms(limit);
  opts.drain_after_exit = *opts.time_limit;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first line of stderr as received, trimmed.
std::string first_line(std::string_view err) {
  size_t nl = err.find('\n');
  std::string_view line = err.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(text::trim(line));
}

}  // namespace

namespace {

constexpr std::string_view kNoOpenSsh =
    "The OpenSSH client is not installed on this computer. Install it, then try again.";

std::string not_allowed_to_start(std::string_view program) {
  return "This computer does not let the app start " + std::string(program) + ".";
}

}  // namespace

std::string explain_spawn_error(std::string_view program, std::string_view error) {
  // A bare text: find its error number again.
  int err = 0;
  // Compares the text with the system's message for each number from 1 to 199 and stops at the
  // first match. Without a match err stays 0 and the text itself, in lower case, goes into the
  // sentence.
  for (int e = 1; e < 200 && !err; ++e)
    if (error == std::strerror(e)) err = e;
  if (err == ENOENT) return std::string(kNoOpenSsh);
  if (err == EACCES || err == EPERM) return not_allowed_to_start(program);
  std::string kind = err ? error_kind_text(err) : text::ascii_lower(error);
  return std::string(program) + " could not be started on this computer (" + kind + ").";
}

Failure explain_spawn_failure(std::string_view program, const Failure& error) {
  // The program did start; a thread for its pipes did not.
  if (error.sentence == process::kNoThread) return error;
  switch (error.code) {
    case ErrorCode::not_installed: return {error.code, std::string(kNoOpenSsh)};
    case ErrorCode::permission_denied: return {error.code, not_allowed_to_start(program)};
    case ErrorCode::no_folder:
      return {error.code, std::string(program) + " could not be started on this computer (" +
                              text::ascii_lower(error.sentence) + ")."};
    // The sentence is looked up by its words here, but the code is passed on unchanged, since
    // host_unreached decides by it.
    default: return {error.code, explain_spawn_error(program, error.sentence)};
  }
}

// The saved PATH is used only while path.env is not empty and is newer than nvm's default alias,
// so choosing another default Node version makes the next run compute it again. The output of
// nvm.sh is discarded to keep it out of the script's own output. umask sits in a subshell so that
// the script's file modes are not changed, and %q quotes the PATH so that sourcing the file gives
// back the same value. The line needs bash, for %q and -nt.
const std::string& path_prelude() {
  static const std::string line =
      "__h=\"$HOME/.local/share/reror-oradod\"; "
      "if [ -s \"$__h/path.env\" ] && [ \"$__h/path.env\" -nt \"$HOME/.nvm/alias/default\" ]; "
      "then . \"$__h/path.env\"; "
      "else export PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$PATH\"; "
      "if [ -s \"$HOME/.nvm/nvm.sh\" ]; then . \"$HOME/.nvm/nvm.sh\" >/dev/null 2>&1; fi; "
      "mkdir -p \"$__h\" && (umask 077; printf 'export PATH=%q\\n' \"$PATH\" > \"$__h/path.env\"); fi; "
      "unset __h";
  return line;
}

SshRun ssh_run(const std::string& alias, const std::vector<std::string>& words, std::string input, Limit limit) {
  if (!is_valid_host_name(alias)) return std::unexpected(std::string("invalid host"));
  auto cmd = ssh_command(alias);
  // The alias stands before "--", so the name check above is what keeps it from being read as an
  // option. ssh joins the words with spaces and the remote login shell parses them again; a word
  // with spaces or shell characters must come already quoted.
  cmd.args.insert(cmd.args.end(), {"-T", alias, "--"});
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  process::RunOptions opts;
  opts.input = std::move(input);
  opts.output_cap = SIZE_MAX;
  run_to_the_ends(opts, limit);
  auto run = process::run(cmd, opts);
  if (!run) return std::unexpected(explain_spawn_failure("ssh", run.error()));
  if (run->timed_out || run->cut)
    return std::unexpected(Failure(ErrorCode::slow, alias + " did not answer within " + whole_seconds(limit) + " s"));
  // The error output as text (bytes that are not UTF-8 replaced), as received.
  return SshOutput{std::move(run->out), process::utf8_lossy(run->err), exit_code_of(run->status),
                   run->status.success()};
}

SshRun run_host_clean_bash(const std::string& alias, std::string script, Limit limit) {
  // The inner quotes around $HOME are meant for the remote login shell, which fills in the value
  // before env -i empties the environment. Without them a home folder with a space would be split
  // into two words.
  return ssh_run(alias,
                 {"/usr/bin/env", "-i", "HOME=\"$HOME\"", "LC_ALL=C", "PATH=/usr/bin:/bin", "/bin/bash", "--noprofile",
                  "--norc", "-s"},
                 std::move(script), limit);
}

namespace {

std::expected<CaptureOutput, std::string> capture_with(const process::Command& cmd, process::RunOptions opts,
                                                       Limit limit, std::string_view label) {
  opts.output_cap = SIZE_MAX;
  run_to_the_ends(opts, limit);
  auto run = process::run(cmd, opts);
  if (!run) return std::unexpected(std::string(label) + ": " + run.error().sentence);
  // Checked before the output is used, because a read stopped by the limit may hold only its first
  // part.
  if (run->timed_out || run->cut)
    return std::unexpected(std::string(label) + " did not finish within " + whole_seconds(limit) + " s");
  if (run->output_failed) return std::unexpected(std::string(label) + ": its output could not be written");
  return CaptureOutput{std::move(run->out), exit_code_of(run->status), process::utf8_lossy(run->err)};
}

// The script (after the PATH prelude) as "bash -c" on the host; ssh's own
// failure becomes the sentence of explain_ssh_error.
ShellRun host_shell_with(const std::string& alias, const std::string& script, process::RunOptions opts, Limit limit) {
  if (!is_valid_host_name(alias)) return std::unexpected(std::string("invalid host"));
  auto cmd = ssh_command(alias);
  // Quoted so that the remote login shell hands the whole script to bash as one argument. Standard
  // input stays free for the caller's data.
  cmd.args.insert(cmd.args.end(),
                  {"-T", alias, "--", "bash", "-c", process::shell_quote(path_prelude() + "\n" + script)});
  auto cap = TRY(capture_with(cmd, std::move(opts), limit, alias));
  // ssh reports its own failures as 255, but it also passes on the remote exit code, so a script
  // that ends with 255 is taken for an ssh failure. Other codes, such as 1, still give an answer,
  // with ok false.
  if (cap.exit_code == 255) return std::unexpected(explain_ssh_error(alias, cap.err));
  return ShellOutput{std::move(cap.out), cap.exit_code == 0, std::move(cap.err)};
}

ShellRun local_shell_with(const std::string& script, process::RunOptions opts, Limit limit) {
  // Quoted for the login shell around it, so variables in the script are expanded by the inner
  // bash and not before.
  auto cmd = login_shell_command("/bin/bash -c " + process::shell_quote(script));
  auto cap = TRY(capture_with(cmd, std::move(opts), limit, "this computer"));
  return ShellOutput{std::move(cap.out), cap.exit_code == 0, std::move(cap.err)};
}

process::RunOptions fed_options(std::optional<std::string> input) {
  process::RunOptions opts;
  opts.input = std::move(input);
  return opts;
}

process::RunOptions streamed_options(const StreamEnds& io) {
  process::RunOptions opts;
  opts.input_fd = io.in;
  opts.input_limit = io.in_limit;
  opts.output_fd = io.out;
  return opts;
}

}  // namespace

std::expected<CaptureOutput, std::string> run_child_capture(const process::Command& cmd,
                                                            std::optional<std::string> input, Limit limit,
                                                            std::string_view label) {
  return capture_with(cmd, fed_options(std::move(input)), limit, label);
}

ShellRun run_host_shell(const std::string& alias, const std::string& script, std::optional<std::string> input,
                        Limit limit) {
  return host_shell_with(alias, script, fed_options(std::move(input)), limit);
}

ShellRun run_local_shell(const std::string& script, std::optional<std::string> input, Limit limit) {
  return local_shell_with(script, fed_options(std::move(input)), limit);
}

ShellRun run_host_shell_streamed(const std::string& alias, const std::string& script, const StreamEnds& io,
                                 Limit limit) {
  return host_shell_with(alias, script, streamed_options(io), limit);
}

ShellRun run_local_shell_streamed(const std::string& script, const StreamEnds& io, Limit limit) {
  return local_shell_with(script, streamed_options(io), limit);
}

SshRun run_host_bash(const std::string& alias, const std::string& script, Limit limit) {
  // Here the script itself occupies standard input, so a command in it that reads standard input
  // would swallow the lines that follow. run_host_shell leaves that input free.
  return ssh_run(alias, {"bash", "-s"}, path_prelude() + "\n" + script, limit);
}

std::string explain_ssh_error(std::string_view alias_view, std::string_view err) {
  std::string alias(alias_view);
  std::string low = text::ascii_lower(err);
  // The first matching case wins, and the whole error text is searched, not just its first line.
  if (contains(low, "host key verification failed") || contains(low, "no matching host key") ||
      contains(low, "host key for"))
    return "The host key of " + alias + " is not known or changed. Open a shell on this computer and run \u201cssh " +
           alias + "\u201d once to check and accept it.";
  if (contains(low, "permission denied"))
    return alias + " refused the key. Check the IdentityFile of \u201c" + alias + "\u201d in ~/.ssh/config.";
  if (contains(low, "could not resolve")) return alias + " is not a known host name or ~/.ssh/config alias.";
  // For alias box, "ssh: connect to host box port 22: Connection refused" becomes "box cannot be
  // reached (ssh: connect to host box port 22: Connection refused)."
  if (contains(low, "timed out") || contains(low, "no route") || contains(low, "connection refused"))
    return alias + " cannot be reached (" + first_line(err) + ").";
  if (!err.empty()) return first_line(err);
  return alias + " did not answer.";
}

bool host_unreached_text(std::string_view text) {
  static constexpr std::string_view kLost[] = {
      "ssh: connect to host", "connection refused", "operation timed out", "cannot be reached", "broken pipe",
      "no route to host",     "offline:",           "connection closed",   "connection reset",
  };
  std::string low = text::ascii_lower(text);
  for (auto lost : kLost)
    if (contains(low, lost)) return true;
  return false;
}

bool host_unreached(const Failure& f) {
  switch (f.code) {
    // Words count only without a code. A failure with the code slow gives false even if its
    // sentence contains "connection refused".
    case ErrorCode::none: return host_unreached_text(f.sentence);
    case ErrorCode::not_connected:
    case ErrorCode::refused:
    case ErrorCode::unreachable:
    case ErrorCode::not_answering: return true;
    default: return false;
  }
}

std::expected<std::string, std::string> host_home(const std::string& alias) {
  auto run = TRY(run_host_shell(alias, "echo \"$HOME\"", std::nullopt, std::chrono::seconds(20)));
  // An absolute path on standard output is accepted whatever the exit code or error output; the
  // error text is used only when no such path came back.
  std::string home(text::trim(process::utf8_lossy(run.out)));
  if (!home.empty() && home.front() == '/') return home;
  if (!run.err.empty()) return std::unexpected(explain_ssh_error(alias, run.err));
  return std::unexpected(alias + " did not say its home folder.");
}

}  // namespace ondrel
