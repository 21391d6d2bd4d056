// The test of a server over standard input and output: its program runs as
// a child in a process group of its own, JSON-RPC goes one line at a time,
// and the whole exchange has 30 seconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "features/plugins/servers.hpp"
#include "features/plugins/test_exchange.hpp"

namespace ondrel::plugins {

inline constexpr std::chrono::seconds kStdioTestLimit{30};

// A name with "/" is a path (a relative one taken from `folder`); a bare
// name is looked for in the absolute folders of the map's PATH.
std::optional<std::string> find_test_program(const std::string& name, const VarMap& vars,
                                             const std::filesystem::path& folder);

// "<program> was not found on the login PATH."
std::string program_not_found(const std::string& program);

// A finished test result.
Json run_stdio_test(const ServerRecord& record, const std::filesystem::path& folder, const VarMap& vars);

}  // namespace ondrel::plugins
