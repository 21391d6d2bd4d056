#include "features/session_lifecycle/seams.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::lifecycle {

namespace {

std::mutex g_mu;
std::set<std::string, std::less<>> g_handed_out;
std::atomic<BuildCleanup> g_build_cleanup{nullptr};

}  // namespace

void mark_worktree(std::string_view session_id) {
  std::lock_guard lk(g_mu);
  g_handed_out.emplace(session_id);
}

std::vector<std::string> marked_worktrees() {
  std::lock_guard lk(g_mu);
  return {g_handed_out.begin(), g_handed_out.end()};
}

void unmark_worktree(std::string_view session_id) {
  std::lock_guard lk(g_mu);
  if (auto it = g_handed_out.find(session_id); it != g_handed_out.end()) g_handed_out.erase(it);
}

std::optional<BuildBlock> build_block(std::string_view answer) {
  auto lines = answer_lines(answer);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "@@build") continue;
    if (i + 2 >= lines.size() || !lines[i + 1].starts_with('/') || !lines[i + 2].starts_with('/')) return std::nullopt;
    return BuildBlock{std::string(lines[i + 1]), std::string(lines[i + 2])};
  }
  return std::nullopt;
}

void set_build_cleanup(BuildCleanup cleanup) { g_build_cleanup.store(cleanup); }

void start_build_cleanup(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                         std::string_view answer) {
  if (auto cleanup = g_build_cleanup.load()) cleanup(data_dir, host, answer);
}

}  // namespace ondrel::lifecycle
