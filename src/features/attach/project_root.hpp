// Which folder is a session's project: the folders that are never a project
// root (the home folder and those above it, temporary folders, volume roots,
// agent configuration folders, the companion tool's own folders), the main
// checkout of a linked worktree, and the empty ".ondrel.toml" marker planted
// where no project marker exists so that the companion tool sees a project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct NonProjectFolders {
  std::vector<std::filesystem::path> folders;  // each as given and canonical
  std::optional<std::filesystem::path> home;
};

// Built afresh from HOME, ONDREL_DATA_DIR and TMPDIR at every call.
NonProjectFolders non_project_folders();
// Adds the path and its canonical form, each unless an equal path is there.
void add_non_project_folder(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
std::filesystem::path canonical_or_given(const std::filesystem::path& path);
bool is_non_project_folder(const NonProjectFolders& excluded, const std::filesystem::path& path);

// The canonical folder, or the main checkout when the folder is a linked
// worktree kept in "<name>-wt/" beside the main checkout "<name>"; none for
// a folder that does not resolve, is not a folder or may not be a project.
std::optional<std::string> main_checkout_of(std::string_view folder, const NonProjectFolders& excluded);

// Creates ".ondrel.toml" (empty, never overwriting) in the main checkout and
// in the folder itself where no marker is found up to the first excluded
// folder; answers the files it created. Problems go to standard error only.
std::vector<std::string> attach_project_root(const std::filesystem::path& folder);

}  // namespace ondrel
