// Project markers: whether a folder belongs to a project with an identity
// of its own, told by the files that mark one or by a git origin.
#pragma once

#include <filesystem>

namespace ondrel {

// True when the folder or one of its parents holds a marker file (a regular
// file: ".ondrel-id", "Cargo.toml", "package.json", "pyproject.toml",
// "go.mod", "composer.json", "settings.gradle", "settings.gradle.kts",
// "build.gradle", or any "*.sln"), else when git names an "origin" remote
// for it. Blocks on the file system and one git run.
bool is_project_folder(const std::filesystem::path& folder);

}  // namespace ondrel
