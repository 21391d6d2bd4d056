// The quit guard and the exit sequence.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ondrel {

class AppHandle;
struct AppState;
class HostFileService;

// True when the exit is held: unsaved editor changes and a request without
// an exit status (the person closed the window or chose Quit).
bool quit_guard(AppHandle& app, std::optional<int> status);

struct ExitContext {
  std::filesystem::path data_dir;  // empty when the set-up did not get that far
  std::string version;
  std::weak_ptr<AppState> state;  // its terminals are ended when noted so
  // The host file service's state, held by the application for its run.
  std::shared_ptr<HostFileService> host_files;
};

// Stops what the application started and leaves the marks the next start
// reads. Each step absorbs its own failures.
void run_exit_sequence(const ExitContext& ctx);

}  // namespace ondrel
