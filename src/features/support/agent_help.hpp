// The guide for agents: how to connect, the modes of the executable, the
// tools with who may call each, the files and settings that matter to an
// agent. Built from the running code's own tables, so it names exactly this
// version's tools and rules.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ondrel {

// The running executable's full path; "ondrel-workspace" when it cannot be
// found.
std::string agent_help_binary();
// The path in double quotes for a shell: `"`, `$`, backtick and backslash
// are escaped, so a folder named `a b$c` stays one word.
std::string agent_help_quoted(const std::string& binary);
// The guide for the data folder `data`, naming `binary` as the executable.
std::string build_agent_help(const std::filesystem::path& data, const std::string& binary);
std::string build_agent_help(const std::filesystem::path& data);
// Writes <data>/agent-help.md (0600) through an exclusive temporary file and
// a rename: its path, or the error.
std::expected<std::filesystem::path, std::string> write_agent_help(const std::filesystem::path& data);
// The `agent-help` mode: prints the guide for the application's data folder.
int print_agent_help();

}  // namespace ondrel
