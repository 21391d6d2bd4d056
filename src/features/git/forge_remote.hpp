// Which web forge a git remote lives on, read from the remote's URL alone:
// Bitbucket (cloud or self-hosted), Azure DevOps, or Gitea and Forgejo,
// with the host, owner or project and repository the forge's API needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondrel::git {

struct BitbucketCloud {
  std::string workspace, repo;
};
struct BitbucketServer {
  std::string base_url, host, project, repo;
};
struct AzureDevOps {
  std::string organization, project, repo, host;
};
struct Gitea {
  std::string base_url, host, owner, repo;
};
using ForgeRemote = std::variant<BitbucketCloud, BitbucketServer, AzureDevOps, Gitea>;

// One callable per variant, for std::visit over a ForgeRemote.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Bitbucket Cloud's git and web host, its API host, and Azure DevOps' web
// host (also where its API lives).
inline constexpr std::string_view kBitbucketCloudHost = "bitbucket.org";
inline constexpr std::string_view kBitbucketCloudApiHost = "api.bitbucket.org";
inline constexpr std::string_view kAzureDevOpsHost = "dev.azure.com";

// None when the remote is none of these forges or is not well formed.
std::optional<ForgeRemote> parse_forge_remote(std::string_view remote);

// The public Gitea and Forgejo services, or a host whose first label is
// gitea or forgejo (or starts with "gitea-" / "forgejo-").
bool is_gitea_host(std::string_view host);

// Path segments safe to put into an API address.
bool safe_path_segments(const std::vector<std::string>& segments);
// "/" before each segment.
std::string join_path_segments(const std::vector<std::string>& segments);

}  // namespace ondrel::git
