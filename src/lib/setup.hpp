// The set-up hook: runs once on the main thread before the window shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lib/exit.hpp"

namespace ondrel {

class AppHandle;
class Dispatcher;

// The application's data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier.
std::filesystem::path app_data_dir();

// 32 lower-case hexadecimal characters, fresh for each call.
std::string new_random_token();

enum class LockOutcome { Held, HeldElsewhere, Error };
// Takes the single-instance lock, retrying for about 3 s. On Held, `fd`
// is the descriptor to keep open for the life of the process.
LockOutcome take_instance_lock(const std::filesystem::path& path, int& fd, std::string& error,
                               int tries = 30, int wait_ms = 100);

// Runs the set-up; fills `exit_ctx` with what the exit sequence needs.
std::expected<void, std::string> app_setup(AppHandle& app, Dispatcher& dispatcher, ExitContext& exit_ctx);

}  // namespace ondrel
