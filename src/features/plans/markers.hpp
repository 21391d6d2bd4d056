// Project markers: whether a folder belongs to a project with an identity
// of its own, told by the files that mark one or by a git origin.
#pragma once

#include <filesystem>

namespace ondrel {

// True when the folder or one of its parents up to the root holds a marker
// file (a regular file: ".ondrel-id", "Cargo.toml", "package.json",
// "pyproject.toml", "go.mod", "composer.json", "settings.gradle",
// "settings.gradle.kts", "build.gradle", or any "*.sln"), else when git names
// an "origin" remote for it: it succeeds and prints something besides space,
// tab, line feed, form feed and carriage return. Blocks on the file system
// and one git run, with no time limit.
bool is_project_folder(const std::filesystem::path& folder);

}  // namespace ondrel
