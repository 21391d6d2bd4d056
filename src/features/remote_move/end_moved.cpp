/*
 * Ends the host's session for one that was moved back, and drops the pending record once the host
 * confirms it. The record is found under the lock, the host is asked without it, and the records
 * are read afresh under the lock before the removal. A host that fails or gives an unclear answer
 * leaves the record in place, so the ending can be tried again.
 */
#include "features/remote_move/end_moved.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote_move/host_runs.hpp"
#include "features/remote_move/pending_backs.hpp"

namespace ondrel::move {

namespace {

// The first line that is not blank, trimmed, for use in a failure sentence; empty when there is
// none.
std::string first_line(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    const auto b = line.find_first_not_of(" \t\r");
    // For "  no tmux\r" b is 2 and the last kept character is at 8, so 8 + 1 - 2 = 7 characters
    // remain.
    if (b != std::string::npos) return line.substr(b, line.find_last_not_of(" \t\r") + 1 - b);
    pos = end + 1;
  }
  return {};
}

// The marker must fill a whole line apart from blanks; inside other text it does not count.
bool says_gone(std::string_view out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "@@gone") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Tries to end the session, then prints @@stays or @@gone from a fresh look at tmux.
std::string end_moved_script(std::string_view id, const HostRun& run) {
  const std::string T = host_run_tmux(run);
  const std::string target = process::shell_quote(run.tmux_id);
  // Has the same order and spacing as the format given to display-message below, as the two are
  // compared as text.
  const std::string identity = process::shell_quote(run.tmux_id + " " + std::to_string(run.created) + " " +
                                                    tmux_safe_name(id));
  // The test is put before "; }" on one line, where a line feed left at its end would break the
  // shell syntax.
  std::string test = tmux_same_session_test(T, "grep", id, run);
  while (!test.empty() && (test.back() == '\n' || test.back() == ' ')) test.pop_back();
  std::string s = end_host_session_if_same(T, id, run);
  s += "if [ \"$( { " + test + "; } )\" = @@same ]; then echo @@stays; else ";
  // An answer with another identity means the tmux id now belongs to a different session, so the
  // wanted one is gone.
  s += "d=\"$(" + T + " display-message -p -t " + target +
       " '#{session_id} #{session_created} #{session_name}' 2>/dev/null)\"; if [ -n \"$d\" ]; then if [ \"$d\" = " +
       identity + " ]; then echo @@stays; else echo @@gone; fi; ";
  // Without an answer, only messages known to mean that no session or server exists count as gone;
  // others, such as a refused permission, count as stays. LC_ALL=C keeps the messages in English
  // for these patterns.
  s += "elif e=\"$(LC_ALL=C " + T + " has-session -t " + target +
       " 2>&1 >/dev/null)\"; then echo @@stays; else case \"$e\" in *\"can't find session\"*|*\"no server "
       "running\"*|*\"No such file or directory\"*|*\"Connection refused\"*) echo @@gone;; *) echo @@stays;; esac; "
       "fi; fi\n";
  return s;
}

std::expected<void, Failure> end_moved_session(const std::filesystem::path& data_dir, const std::string& host,
                                               const std::string& id, std::optional<uint64_t> at,
                                               const HostBash& bash) {
  const auto file = data_dir / kPendingBacksFile;
  std::optional<PendingBack> found;
  {
    auto lock = lock_pending_backs();
    auto records = load_pending_backs(file);
    if (auto i = find_pending_back(records, id, at)) found = records[*i];
  }
  // No record means nothing is left to end, so repeating the call succeeds.
  if (!found) return {};
  // The look-up uses only id and `at`, so the host is compared here.
  if (found->host != host) return std::unexpected(std::string("invalid session"));

  // The host is asked without the lock: marks and other ends go on meanwhile.
  std::optional<HostRun> run;
  if (found->run)
    if (auto r = host_run_from_json(*found->run); r && r->alias == host && is_valid_host_run(*r)) run = *r;
  // Without a usable stored run the host is not asked, and only the record is removed.
  if (run) {
    auto ran = TRY(bash(end_moved_script(id, *run), std::chrono::seconds(15)));
    if (ran.exit_code != 0) return std::unexpected("The Host's agent did not end. (" + first_line(ran.err) + ")");
    if (!says_gone(ran.out)) return std::unexpected(std::string("The Host's agent did not end."));
    // The stored run is forgotten only if it is still the one just ended; a newer run of this
    // session stays.
    if (auto now = host_run_for(data_dir, id); now && *now == *run) forget_host_run(data_dir, id);
  }

  // Only the very record read above goes: one marked meanwhile stays.
  auto lock = lock_pending_backs();
  auto read = read_pending_backs(file);
  const auto before = read.records.size();
  std::erase_if(read.records, [&](const PendingBack& b) {
    return b.host == found->host && b.id == found->id && b.at == found->at && b.run == found->run;
  });
  // Another call has already removed the record, so nothing is written.
  if (read.records.size() == before) return {};
  return save_pending_backs(file, read.records);
}

}  // namespace ondrel::move
