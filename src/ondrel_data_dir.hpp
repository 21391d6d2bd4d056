// Where the companion tool `ondrel` keeps its data and its daemon's socket.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// A variable lookup: the value trimmed, none when unset or empty.
using VarLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as a VarLookup.
std::optional<std::string> process_env_var(const std::string& name);

// The one chosen folder.
std::filesystem::path ondrel_data_dir(const VarLookup& var = process_env_var);
// The folders where the socket and the daemon's files may lie, in order.
std::vector<std::filesystem::path> ondrel_data_dir_lookup(const VarLookup& var = process_env_var);
// Whether one of the tool's data files or folders inside has content.
bool data_folder_in_use(const std::filesystem::path& dir);

}  // namespace ondrel
