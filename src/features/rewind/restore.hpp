// Making a session's folder equal to a saved tree, as one transaction:
// every needed file is first staged in a scratch folder inside the git
// folder, the current files are moved aside and checked against the
// snapshot taken just before, then the new files are moved into place.
// Every change is journalled and undone newest first when anything fails.
//
// All moves, creations and removals go through folder handles opened from
// the session folder without following links, so a link planted in the
// worktree can never send a file elsewhere; meeting one is a failure that
// rolls back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "features/rewind/snapshot.hpp"
#include "features/rewind/store.hpp"

namespace ondrel::rewind {

struct RestoreOutcome {
  std::vector<FileOut> files;
  std::vector<std::string> left;
};

struct RestoreFailure {
  bool partial = false;  // some files could not be put back
  std::string message;
};

std::expected<RestoreOutcome, RestoreFailure> restore_worktree(const OpLimit& limit,
                                                               const std::filesystem::path& folder,
                                                               const std::string& now_tree,
                                                               const std::string& target_tree);

// Up to three paths (relative to the folder) and "<n> more", joined by ", ".
std::string short_path_list(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths);

// Whether the file holds the blob (as git would hash it at `path`).
std::expected<bool, std::string> file_matches_blob(const OpLimit& limit, const std::filesystem::path& folder,
                                                   const std::string& path, const std::string& mode,
                                                   const std::string& blob_id, const std::filesystem::path& file);

}  // namespace ondrel::rewind
