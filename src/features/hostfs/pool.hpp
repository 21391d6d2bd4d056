// This computer's pool of folders for agent sessions while a remote computer
// is the default: does a project folder lie inside an allowed folder?
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

class Dispatcher;

// The resolved cwd when it equals or lies below one of the resolved pool
// folders of the registry in `data_dir` ("~/" taken from `home`); none when
// cwd cannot be resolved or no folder holds it. The pool's on switch is not
// consulted.
std::optional<std::string> mac_pool_folder_path(const std::filesystem::path& data_dir, const std::string& home,
                                                const std::string& cwd);

}  // namespace ondrel
