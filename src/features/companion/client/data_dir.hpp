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

// This process's environment first, else the captured login environment
// (`login_env_var`).
std::optional<std::string> login_var(const std::string& name);

// The one chosen folder: ONDREL_DATA_DIR, else by the layout file and by
// which folder is in use. Always a folder (it need not exist); without HOME
// the folders are relative to the working folder.
std::filesystem::path ondrel_data_dir(const VarLookup& var = login_var);
// The folders where the socket and the daemon's files may lie, in order:
// ONDREL_DATA_DIR alone, else ~/.ondrel, the configuration folder and the
// XDG data folder.
std::vector<std::filesystem::path> ondrel_data_dir_lookup(const VarLookup& var = login_var);
// Whether one of the tool's data files or folders inside has content.
bool data_folder_in_use(const std::filesystem::path& dir);

}  // namespace ondrel
