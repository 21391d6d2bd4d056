#include "features/remote_move/host_runs.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/files.hpp"
#include "base/process.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel::move {

namespace {

bool alias_ok(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '-') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '@' || c == '_')) return false;
  return true;
}

bool id_chars_ok(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

std::vector<SavedEnd> keep_valid_saved_ends(std::vector<SavedEnd> ends) {
  std::vector<SavedEnd> kept;
  for (auto& e : ends) {
    if (!alias_ok(e.host) || !id_chars_ok(e.id, 128) || e.tries > 9) continue;
    if (e.run && !(e.run->alias == e.host && is_valid_host_run(*e.run))) continue;
    kept.push_back(std::move(e));
  }
  return kept;
}

std::string end_host_session_if_same(std::string_view tmux, std::string_view id, const HostRun& run) {
  std::string test = tmux_same_session_test(tmux, "grep", id, run);
  while (!test.empty() && (test.back() == '\n' || test.back() == ' ')) test.pop_back();
  const std::string T(tmux);
  std::string line = "if [ \"$( { " + test + "; } )\" = @@same ]; then " + T + " kill-session -t " +
                     process::shell_quote(run.tmux_id) + " 2>/dev/null; fi; " + T +
                     " has-session -t =" + tmux_safe_name(id) + " 2>/dev/null || { ";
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

std::expected<void, Failure> write_json_file_atomic(const std::filesystem::path& path, const Json& value) {
  if (!path.has_parent_path() || path.filename().empty()) return std::unexpected(std::string("no config dir"));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A hidden name of its own per write beside the target, so writers in
  // this process and in others never share a temporary file: the file is
  // written whole and flushed there, then renamed onto the target.
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                          std::to_string(++g_temp_counter) + ".tmp");
  AtomicWriteOptions opts;
  opts.temp_suffix = "";
  TRY(write_file_atomic(temp, text, opts));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_failure(err, std::strerror(err)));
  }
  return {};
}

}  // namespace ondrel::move
