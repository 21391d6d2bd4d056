// The token of the loopback agent endpoint, kept in "agent-token".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ondrel {

// Reads the token, or makes and writes a new one when the file is missing
// or does not hold one.
std::expected<std::string, std::string> agent_token(const std::filesystem::path& data);

}  // namespace ondrel
