// Finding programs in a list of folders, and the companion tool `ondrel`
// that hook commands, the MCP configuration and the project marker rely on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// A regular file (links followed) with at least one execute permission bit.
bool is_executable_file(const std::string& path);

// The first folder/name, folders in order and names in order within each,
// that is an executable file.
std::optional<std::string> first_executable_in(const std::vector<std::string>& folders,
                                               const std::vector<std::string>& names);

// Where `ondrel` is found: the login PATH when the login environment was
// already captured (this lookup never starts the login shell), this
// process's PATH, ~/.cargo/bin, ~/.local/bin, /opt/homebrew/bin,
// /usr/local/bin. Not cached, so an installation counts at the next start.
std::optional<std::string> find_ondrel_cli();

}  // namespace ondrel
