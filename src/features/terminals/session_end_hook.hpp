// A session that `kill_pty` ends, and the hooks with which other features
// end what they own of that session (set through set_session_end_hook).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "features/remote/host_run.hpp"

namespace ondrel {

// The points of a close at which another feature ends its part, in the
// order `kill_pty` reaches them: the Orchestrator's registration, then
// (after the caller registry) the worker configuration, then (after the
// host-run entry) the Claude stream, and last, once the terminal is gone,
// the session's side on its host.
enum class SessionEndStep { Registration, WorkerFiles, Stream, OnHost };

// A session `kill_pty` ends: its data folder and id, and whether the caller
// says it is the Orchestrator, with the host the caller names for her. For
// the step on a host: the host it runs on and its host-run entry as it was
// before the close removed it.
struct SessionEnd {
  std::filesystem::path data_dir;
  std::string id;
  std::optional<std::string> host;
  bool queen = false;
  std::optional<std::string> queen_host;
  std::optional<HostRun> run;
};

using SessionEndHook = std::function<void(const SessionEnd& end)>;

}  // namespace ondrel
