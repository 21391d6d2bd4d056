/*
 * Filters saved end records by character rules and builds the shell text that ends a session on a
 * host. The id check serves both: it drops bad records, and it decides whether file names may be
 * built from an id. Nothing here runs a command or deletes a file itself.
 */
#include "features/remote_move/host_runs.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel::move {

namespace {

bool alias_ok(std::string_view s) {
  // A leading '-' is refused because a command line program could read such a name as an option.
  if (s.empty() || s.size() > 128 || s.front() == '-') return false;
  for (char c : s)
    if (!(text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_')) return false;
  return true;
}

bool id_chars_ok(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!(text::is_ascii_alnum(c) || c == '-')) return false;
  return true;
}

}  // namespace

std::vector<SavedEnd> keep_valid_saved_ends(std::vector<SavedEnd> ends) {
  std::vector<SavedEnd> kept;
  for (auto& e : ends) {
    if (!alias_ok(e.host) || !id_chars_ok(e.id, 128) || e.tries > 9) continue;
    // A record without a run passes; one with a run must name the same host in both places.
    if (e.run && !(e.run->alias == e.host && is_valid_host_run(*e.run))) continue;
    kept.push_back(std::move(e));
  }
  return kept;
}

std::string end_host_session_if_same(std::string_view tmux, std::string_view id, const HostRun& run) {
  // Trailing line ends go, since a newline before the "; }" added below would be a shell syntax
  // error.
  std::string test = tmux_same_session_test(tmux, "grep", id, run);
  while (!test.empty() && (test.back() == '\n' || test.back() == ' ')) test.pop_back();
  const std::string T(tmux);
  std::string line = "if [ \"$( { " + test + "; } )\" = @@same ]; then " + T + " kill-session -t " +
                     process::shell_quote(run.tmux_id) + " 2>/dev/null; fi; " + T +
                     " has-session -t =" + tmux_safe_name(id) + " 2>/dev/null || { ";
  // The id stands inside single quotes without escaping, so other ids get no file removal.
  if (id_chars_ok(id, 64)) {
    const std::string dir = "\"$HOME\"/'.local/share/reror-oradod'/";
    const std::string i(id);
    line += "rm -f " + dir + "'settings-" + i + ".json' " + dir + "'cloud-mcp-" + i + "-'*'.json' " + dir + "'" +
            launch_script_name(id) + "'; ";
  }
  line += "true; }; true\n";
  return line;
}

std::optional<std::filesystem::path> app_data_file_path(std::string_view name) {
  const std::string dir = remote_data_dir();
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir) / name;
}

}  // namespace ondrel::move
