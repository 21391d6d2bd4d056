// The attach feature's start-up: the files through which agents and their
// hooks find the receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::attach {

// Writes the agent endpoint file and the hook settings of Claude sessions
// and of the Orchestrator's, all naming the receiver's `port`; runs once the
// receiver is bound. The error is the first file's that could not be
// written.
std::expected<void, std::string> start(const std::filesystem::path& data, uint16_t port, std::string_view agent_token,
                                       const std::string& hook_token);

}  // namespace ondrel::attach
