// A session that `kill_pty` ends, and the hook with which another feature
// ends what it owns of that session (set through set_session_end_hook).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ondrel {

// A session `kill_pty` ends: its data folder and id, the host it runs on
// (none when here), and whether the caller says it is the Orchestrator,
// with the host the caller names for her.
struct SessionEnd {
  std::filesystem::path data_dir;
  std::string id;
  std::optional<std::string> host;
  bool queen = false;
  std::optional<std::string> queen_host;
};

using SessionEndHook = std::function<void(const SessionEnd& end)>;

}  // namespace ondrel
