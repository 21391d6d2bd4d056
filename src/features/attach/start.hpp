// The attach feature's start-up: the files through which agents and their
// hooks find the receiver, and the session settings once the application
// state exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel {
struct AppState;
}

namespace ondrel::attach {

// Writes the agent endpoint file naming the receiver's `port`; runs once the
// receiver is bound.
std::expected<void, Failure> write_endpoint(const std::filesystem::path& data, uint16_t port,
                                            std::string_view agent_token);

// Removes hook files older than two weeks, then writes the hook settings of
// Claude sessions and of the Orchestrator's, both naming `port`. The error
// is the first file's that could not be written.
std::expected<void, Failure> start(const std::filesystem::path& data, uint16_t port, const std::string& hook_token);

// Writes the session settings again off the main thread, once the login
// shell's environment is known (it may name another Claude configuration
// folder with other plugins); a failure is said on standard error.
void start_session_settings(std::shared_ptr<const AppState> state);

}  // namespace ondrel::attach
