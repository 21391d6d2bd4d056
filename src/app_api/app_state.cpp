/*
 * Keeps each terminal's file descriptor under one owner, judges whether a session has ended, and
 * answers lookups on the table. A side closes its descriptor when it is destroyed or assigned
 * over, so erasing an entry from the map closes its connection too. The lookups hold the table's
 * mutex and return copies, so a caller keeps nothing that a later change to the map could
 * invalidate.
 */
#include "app_api/app_state.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace ondrel {

// -1 marks a side that gave its descriptor away, so two objects never close the same one.
InAppSide::InAppSide(InAppSide&& o) noexcept : master_fd(o.master_fd), child(o.child) {
  o.master_fd = -1;
  o.child = -1;
}
InAppSide& InAppSide::operator=(InAppSide&& o) noexcept {
  if (this != &o) {
    if (master_fd >= 0) ::close(master_fd);
    master_fd = o.master_fd;
    child = o.child;
    o.master_fd = -1;
    o.child = -1;
  }
  return *this;
}
InAppSide::~InAppSide() {
  if (master_fd >= 0) ::close(master_fd);
}

// Moving leaves `o.ended` null, which is why session_has_ended tests the pointer before loading
// it.
KeeperSide::KeeperSide(KeeperSide&& o) noexcept : socket_fd(o.socket_fd), ended(std::move(o.ended)) {
  o.socket_fd = -1;
}
KeeperSide& KeeperSide::operator=(KeeperSide&& o) noexcept {
  if (this != &o) {
    if (socket_fd >= 0) ::close(socket_fd);
    socket_fd = o.socket_fd;
    ended = std::move(o.ended);
    o.socket_fd = -1;
  }
  return *this;
}
KeeperSide::~KeeperSide() {
  if (socket_fd >= 0) ::close(socket_fd);
}

// Counting from 1 keeps the default serial 0 from matching a start.
uint64_t next_terminal_serial() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

bool session_has_ended(const TerminalSession& s) {
  if (const auto* in_app = std::get_if<InAppSide>(&s.side)) {
    if (in_app->child <= 0) return false;
    // Peek without reaping, so the reader thread still collects the status.
    siginfo_t info{};
    // With WNOHANG a child still running also gives 0, with si_pid left at 0; only the pid tells
    // the two apart.
    if (::waitid(P_PID, static_cast<id_t>(in_app->child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == in_app->child;
  }
  const auto& keeper = std::get<KeeperSide>(s.side);
  return keeper.ended && keeper.ended->load();
}

AppState AppState::create(std::filesystem::path data_dir, std::string hook_token, std::string agent_token,
                          uint16_t hook_port) {
  AppState s;
  s.hook_token = std::move(hook_token);
  s.agent_token = std::move(agent_token);
  s.hook_port = hook_port;
  s.settings_path = data_dir / "claude-hooks.json";
  s.queen_hooks_path = data_dir / "queen-hooks.json";
  s.queen_mcp_path = data_dir / "queen-mcp.json";
  s.queen_dir = data_dir / "queen";
  s.workspace_path = data_dir / "workspace.json";
  // Moved last, since the paths above are built from it.
  s.data_dir = std::move(data_dir);
  return s;
}

std::optional<uint32_t> lookup_session_entry(SharedSessions& sessions, std::string_view id) {
  std::lock_guard lk(sessions.mu);
  auto it = sessions.map.find(id);
  if (it == sessions.map.end()) return std::nullopt;
  const auto& s = it->second;
  if (s.host || session_has_ended(s)) return std::nullopt;
  return s.pid;
}

std::optional<SessionPlace> lookup_session_place(SharedSessions& sessions, std::string_view id) {
  std::lock_guard lk(sessions.mu);
  auto it = sessions.map.find(id);
  if (it == sessions.map.end() || session_has_ended(it->second)) return std::nullopt;
  const auto& s = it->second;
  return SessionPlace{s.pid, s.host, s.host ? s.host_folder : s.cwd};
}

std::optional<std::string> term_agent_lookup(SharedSessions& sessions, std::string_view id) {
  std::lock_guard lk(sessions.mu);
  auto it = sessions.map.find(id);
  if (it == sessions.map.end() || session_has_ended(it->second)) return std::nullopt;
  // None here also means a live session on this computer, so the caller can't tell that from an
  // unknown id.
  return it->second.host;
}

std::vector<std::pair<std::string, uint32_t>> list_session_ids(SharedSessions& sessions) {
  std::lock_guard lk(sessions.mu);
  std::vector<std::pair<std::string, uint32_t>> out;
  // Entries without a pid are left out; whether a session has ended is not checked.
  for (const auto& [id, s] : sessions.map)
    if (s.pid) out.emplace_back(id, *s.pid);
  return out;
}

}  // namespace ondrel
