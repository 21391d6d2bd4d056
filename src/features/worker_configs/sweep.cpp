/*
 * Deletes MCP config files whose worker session is over. The session ids are read from the
 * workspace on the calling thread, then a named thread walks the data folder, takes the id out of
 * each file name and asks whether a session or a live keeper still needs it. What is left must
 * also be old enough before it is unlinked.
 */
#include "features/worker_configs/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/updates/session_list.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

bool is_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<std::string> worker_mcp_config_id(std::string_view name) {
  std::string_view id;
  // The fixed parts are 11 and 5 characters long, so a longer name has a non-empty id:
  // "worker-mcp-ab12.json" has 20 and gives the 4 from position 11, "ab12". The temporary form has
  // 12 and 9, hence 21.
  if (name.starts_with("worker-mcp-") && name.ends_with(".json") && name.size() > 16)
    id = name.substr(11, name.size() - 16);
  else if (name.starts_with(".worker-mcp-") && name.ends_with(".json.tmp") && name.size() > 21)
    id = name.substr(12, name.size() - 21);
  else return std::nullopt;
  if (!is_id(id)) return std::nullopt;
  return std::string(id);
}

size_t remove_stale_worker_mcp_configs(const fs::path& folder, const std::function<bool(const std::string&)>& keep,
                                       std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    auto id = worker_mcp_config_id(process::utf8_lossy(entry.filename().string()));
    if (!id || keep(*id)) continue;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A file dated in the future is kept, as its age cannot be told. The age limit also spares the
    // config of a session begun after the id list was read.
    if (modified > now || now - modified < age) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

void sweep_worker_mcp_configs(const std::vector<std::string>& session_ids, const fs::path& data_dir) {
  const std::set<std::string> ids(session_ids.begin(), session_ids.end());
  const fs::path kept = data_dir / "kept";
  size_t count = remove_stale_worker_mcp_configs(
      data_dir, [&](const std::string& id) { return keeper_is_live(kept, id) || ids.contains(id); },
      std::chrono::seconds(3600));
  if (count > 0) log_line("", "removed %zu MCP configs of ended worker sessions", count);
}

std::optional<std::vector<std::string>> workspace_session_ids(const fs::path& data_dir) {
  return read_session_list(data_dir / "workspace.json");
}

void start_worker_mcp_sweep(const fs::path& data_dir) {
  auto ids = workspace_session_ids(data_dir);
  // Without a readable list the sweep must not run, since sessions missing from it would pass for
  // ended ones.
  if (!ids) return;
  (void)start_named_thread("mcp-sweep", [ids = std::move(*ids), data_dir] { sweep_worker_mcp_configs(ids, data_dir); });
}

}  // namespace ondrel
