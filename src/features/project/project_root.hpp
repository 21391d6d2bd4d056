// Which folder is a project root: the folders that are never one (the home
// folder and those above it, temporary folders, volume roots, agent
// configuration folders, the companion tool's own folders) and the main
// checkout of a linked worktree.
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

}  // namespace ondrel
