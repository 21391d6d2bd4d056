/*
 * Turns a folder, host, session id and process ids into values that can stand in a shell script,
 * runs the script here or through ssh, and splits its output into lines. A place is checked first;
 * its host then decides both how the folder is written into the body and how the body is run, so
 * the two must come from the same Place. Scripts report through printed marker lines, not through
 * their exit status.
 */
#include "features/session_lifecycle/host_scripts.hpp"

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"

namespace ondrel::lifecycle {

std::optional<std::string> non_local_host(const std::optional<std::string>& host) {
  if (!host || host->empty() || *host == "local") return std::nullopt;
  return host;
}

std::expected<Place, std::string> check_place(const std::string& folder, const std::optional<std::string>& host) {
  auto remote = non_local_host(host);
  if (remote && (!is_valid_host_name(*remote) || !is_valid_remote_path(folder)))
    return std::unexpected(std::string(kInvalidPlace));
  // The host is stored in its reduced form, so later code only has to ask whether place.host is
  // set; "local" and "" never reach it.
  return Place{remote, folder};
}

std::string clean_session_id(std::string_view id) {
  std::string out;
  size_t i = 0, kept = 0;
  // The limit counts code points, not bytes: 120 two-byte letters are kept whole as 240 bytes.
  while (i < id.size() && kept < 120) {
    size_t start = i;
    char32_t cp = text::next_code_point(id, i);
    // A dropped character does not use up the limit: "a", tab, "b" gives "ab" with kept at 2.
    if (text::is_control(cp)) continue;
    out.append(id.substr(start, i - start));
    ++kept;
  }
  return text::utf8_lossy(out);
}

std::string session_id_value(std::string_view id) { return process::shell_quote(clean_session_id(id)); }

std::string pid_list_value(const std::vector<uint32_t>& pids) {
  // The blank on both sides of each number lets a script look for a whole id: " 12 " is found in "
  // 12 345 " but not in " 123 ".
  std::string list = " ";
  for (uint32_t p : pids) list += std::to_string(p) + " ";
  return process::shell_quote(list);
}

std::string folder_value(const Place& place) {
  // "$d0" is set only by run_place_script, so a body built with it has to be run through that
  // function. The double quotes keep a folder with blanks one word.
  return place.host ? std::string("\"$d0\"") : process::shell_quote(place.folder);
}

// Waits for the script however long it takes: a removal cut off part-way
// would leave a half-deleted worktree behind.
std::expected<std::string, std::string> run_local_bash(const std::string& script) {
  const process::RunOptions opts;
  auto run = process::run(process::Command::argv("bash", {"-c", script}), opts);
  if (!run) return std::unexpected("bash: " + run.error().sentence);
  // The markers of a cut answer may be the ones that were dropped.
  if (run->out_truncated)
    return std::unexpected("bash: the script wrote more than " + std::to_string(opts.output_cap >> 20) + " MiB");
  return process::utf8_lossy(run->out);
}

std::expected<std::string, std::string> run_place_script(const Place& place, const std::string& body,
                                                         std::chrono::seconds limit, bool ssh_failure_told) {
  // The limit applies to hosts only; a local run ignores it.
  if (!place.host) return run_local_bash(body);
  // The order matters: the prelude and the body both use d0, so its assignment comes first.
  std::string script = "d0=" + shell_quote_remote_path(place.folder) + "\n" + with_realpath_prelude("d0") + body;
  auto run = TRY(sentence_only(run_host_bash(*place.host, script, limit)));
  // 255 is the status ssh uses for its own failures. Any other status, such as 1, still passes the
  // output on as the answer.
  if (ssh_failure_told && run.exit_code == 255) return std::unexpected(explain_ssh_error(*place.host, run.err));
  return process::utf8_lossy(run.out);
}

std::vector<std::string_view> answer_lines(std::string_view answer) {
  std::vector<std::string_view> lines;
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    // Without a line feed nl is npos and substr takes the rest. "a\r\nb" gives "a" and "b"; "a\n"
    // gives just "a", with no empty line after it.
    std::string_view line = answer.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    answer.remove_prefix(nl + 1);
  }
  return lines;
}

// Expects main to be set. Prompts are off and input is empty, so a missing login fails instead of
// waiting. $_to stays unquoted so that it splits into two words, or vanishes where timeout is not
// installed.
std::string quiet_fetch_piece() {
  return "if git -C \"$main\" remote get-url origin >/dev/null 2>&1; then\n"
         "  if command -v timeout >/dev/null 2>&1; then _to='timeout 30'; else _to=; fi\n"
         "  GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND=\"${GIT_SSH_COMMAND:-ssh} -o BatchMode=yes\" "
         "$_to git -C \"$main\" fetch -q origin </dev/null >/dev/null 2>&1\n"
         "fi\n";
}

// The configured branch wins if origin has it: "dev" prints origin/dev. Otherwise origin/HEAD is
// tried, and with neither nothing is printed. The closing true keeps the status zero in that case.
std::string baseline_function() {
  return "baseline() {\n"
         "_bb=$(git -C \"$1\" config --get ondrel.baseBranch 2>/dev/null)\n"
         "if [ -n \"$_bb\" ] && git check-ref-format --branch \"$_bb\" >/dev/null 2>&1 && git -C \"$1\" rev-parse -q "
         "--verify \"refs/remotes/origin/$_bb^{commit}\" >/dev/null 2>&1; then echo \"origin/$_bb\"; return; fi\n"
         "git -C \"$1\" rev-parse -q --verify 'refs/remotes/origin/HEAD^{commit}' >/dev/null 2>&1 && echo origin/HEAD\n"
         "true\n"
         "}\n";
}

}  // namespace ondrel::lifecycle
