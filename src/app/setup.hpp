// The set-up hook: runs once on the main thread before the window shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/exit.hpp"

namespace ondrel {

class AppHandle;
class Dispatcher;

enum class LockOutcome { Held, HeldElsewhere, Error };
// Takes the single-instance lock, retrying for about 3 s. On Held, `fd`
// is the descriptor to keep open for the life of the process.
LockOutcome take_instance_lock(const std::filesystem::path& path, int& fd, std::string& error,
                               int tries = 30, int wait_ms = 100);

// Runs the set-up; fills `exit_ctx` with what the exit sequence needs.
std::expected<void, std::string> app_setup(AppHandle& app, Dispatcher& dispatcher, ExitContext& exit_ctx);

}  // namespace ondrel
