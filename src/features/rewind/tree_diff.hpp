// The changes between two trees of a repository as going back makes them:
// each path's modes, objects and status, and the paths it leaves alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "features/rewind/snapshot.hpp"

namespace ondrel::rewind {

// Same device and inode, both examined without following a final link.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

struct TreeChange {
  std::string path;
  std::string src_mode, dst_mode, src_id, dst_id;
  char status = 'M';
  std::filesystem::path full_path;
};

struct TreeDiff {
  std::vector<TreeChange> changes;
  std::vector<std::string> left;
};

// Reads "diff-tree -r -z --no-renames --raw" output into changes and left
// paths (split out so it can be read without git).
std::expected<TreeDiff, std::string> read_tree_diff(const std::filesystem::path& folder, std::string_view raw);
std::expected<TreeDiff, std::string> diff_trees(const OpLimit& limit, const std::filesystem::path& folder,
                                                const std::string& from_tree, const std::string& to_tree);

}  // namespace ondrel::rewind
