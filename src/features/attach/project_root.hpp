// The empty ".ondrel.toml" marker planted where no project marker exists, so
// that the companion tool sees a project in a session's folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "features/project/project_root.hpp"

namespace ondrel {

// Creates ".ondrel.toml" (empty, never overwriting) in the main checkout and
// in the folder itself where no marker is found up to the first excluded
// folder; answers the files it created. Problems go to standard error only.
std::vector<std::string> attach_project_root(const std::filesystem::path& folder);

}  // namespace ondrel
