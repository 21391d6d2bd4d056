// The question sent to a host before a session starts there (and for a
// role's brief of a folder on a host): is the folder a git repository, and
// do its remotes live on GitHub or GitLab? One shell line, and the reader
// of its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::roles {

inline constexpr std::string_view kGitRepoMarker = "ONDREL_GIT_REPO";

struct ForgeFlags {
  bool repository = true;
  bool has_remote = false;
  bool gitlab = false;
  bool github = false;
};

// The folder as the host's shell must read it: "~" as "$HOME", "~/rest" as
// "$HOME"/'rest', anything else single-quoted whole.
std::string host_folder_word(std::string_view folder);

// "cd <folder> 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 &&
// echo ONDREL_GIT_REPO && git remote -v 2>/dev/null; true".
std::string git_repo_probe_line(std::string_view folder);

// None for empty output (no repository, no folder, no git, a time-out).
std::optional<ForgeFlags> remote_forge_kinds(std::string_view output);

}  // namespace ondrel::roles
