// Facts about the repository that holds a folder, read from git's own
// output: its top, its remotes and the forge each lives on, the default
// branch, the GitLab project to name to glab, and the branch-name check
// every name put unquoted into a git command line passes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::git {

// The bare host of a remote URL (https, ssh or scp-like), lower-cased.
std::string remote_host(std::string_view url);
// "github", "gitlab", "bitbucket", "azure", "gitea" or "other".
std::string forge_kind_of_remote(std::string_view url);

struct Remote {
  std::string name;
  std::string url;  // user information hidden
  std::string host;
  std::string kind;  // as forge_kind_of_remote names it

  static constexpr std::string_view record_name = "Remote";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("name", &Remote::name), required("url", &Remote::url), required("host", &Remote::host),
                      required("kind", &Remote::kind)};
  }
};

// One per remote, in git's order; empty on any failure.
std::vector<Remote> read_remotes(const std::string& cwd);
// The same as JSON.
Json list_remotes(const std::string& cwd);
// The URL (as git prints it) of the remote on that forge, origin first.
std::optional<std::string> forge_remote_url(const std::string& cwd, std::string_view kind);
// The default branch of origin (else the first remote), or none.
std::optional<std::string> default_branch(const std::string& cwd, const Json& remotes);
// " -R '<group/project>'" for the GitLab remote, or "".
std::string glab_repo_arg(const std::string& cwd);

// 1 to 249 bytes of ASCII letters, digits and + - . / _ @, not beginning
// with + or -, without "..".
bool is_valid_branch_name(std::string_view name);

// The worktree's top, cut from the folder's own spelling; none outside a
// repository.
std::optional<std::string> git_repo_root(const std::string& cwd);
std::optional<std::string> strip_path_suffix(std::string_view path, std::string_view suffix);

// The URL of the "origin" remote; "no origin" or the system's text.
std::expected<std::string, std::string> git_origin(const std::string& root);

}  // namespace ondrel::git
