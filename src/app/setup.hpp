// The set-up hook: runs once on the main thread before the window shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/exit.hpp"
#include "base/failure.hpp"

namespace ondrel {

class AppHandle;
class Dispatcher;
class TerminalService;

// Makes the data folder (its parents as usual) private to this account, or
// makes an existing one so; the error names the folder.
std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& data);

enum class LockOutcome { Held, HeldElsewhere, Error };
// Takes the single-instance lock, retrying for about 3 s. On Held, `fd`
// is the descriptor to keep open for the life of the process. The lock file
// is opened as open_lock_file does: private, never waiting on a pipe and
// never through a link.
LockOutcome take_instance_lock(const std::filesystem::path& path, int& fd, std::string& error, int tries = 30,
                               int wait_ms = 100);

// The start's first steps in the data folder, before anything else writes
// into it: the folder, made as prepare_data_folder does and recorded for the
// remote-hosts module, and the single-instance lock, kept for the life of
// the process. When another copy holds the lock the person is told so and
// the process ends with status 0, having touched no other file.
std::expected<std::filesystem::path, Failure> claim_data_folder();

// Runs the rest of the set-up in the claimed data folder, handing
// `terminals` to the state the handlers get; fills `exit_ctx` with what the
// exit sequence needs.
std::expected<void, Failure> app_setup(AppHandle& app, const std::filesystem::path& data, Dispatcher& dispatcher,
                                       TerminalService& terminals, ExitContext& exit_ctx);

}  // namespace ondrel
