// Which forge a project's origin names (GitHub, GitLab, or a Gitea or
// Forgejo server), read from the origin's URL, and the small text rules the
// forge code shares: path segments, percent-encoding and tea's logins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::forges {

enum class ForgeKind { GitLab, GitHub, Gitea };

struct ForgeOrigin {
  std::string host;  // lower case, no user, port or path
  std::string path;  // segments joined by "/", no ".git"
  ForgeKind kind = ForgeKind::GitHub;
  bool operator==(const ForgeOrigin&) const = default;
};

inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";

// "glab", "gh" or "tea".
std::string_view forge_tool_name(ForgeKind kind);
// "gitlab", "github" or "gitea".
std::string_view forge_kind_name(ForgeKind kind);
// "!" for GitLab, "#" for the others.
std::string_view forge_sign(ForgeKind kind);

// 1 to 100 characters: an ASCII letter or digit, then letters, digits,
// "_", "." or "-".
bool valid_path_segment(std::string_view segment);

// The origin, or the sentence that says why it names no forge we serve.
// `tea_hosts` count as Gitea or Forgejo servers besides the named ones.
std::expected<ForgeOrigin, std::string> parse_forge_url(std::string_view url,
                                                        const std::vector<std::string>& tea_hosts);

// This computer (no host) also counts the hosts of its own tea logins; a
// host's origin is read with none.
std::expected<ForgeOrigin, std::string> parse_origin_for_forge(const std::optional<std::string>& host,
                                                               std::string_view url);

// Reads the origin remote of the folder with git, here or on the host.
std::expected<ForgeOrigin, std::string> project_forge_origin(HostFileService& host_files,
                                                             const std::optional<std::string>& host,
                                                             const std::string& folder);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%XX" (upper-case hex).
std::string percent_encode_bytes(std::string_view bytes);
// The repository path with every "/" written "%2F", as GitLab's API wants it.
std::string gitlab_project_id(std::string_view path);

// ---- tea's configuration

struct TeaLogin {
  std::string name;
  std::string host;  // lower case
  bool operator==(const TeaLogin&) const = default;
};
// The complete, valid logins under "logins:", in the file's order.
std::vector<TeaLogin> parse_tea_logins(std::string_view config);
// The name of the first login whose host equals `host` byte for byte.
std::optional<std::string> tea_login_for_host(std::string_view host, std::string_view config);
// "--login" and the name after the first two items.
std::vector<std::string> tea_login_args(const std::vector<std::string>& args, const std::string& login);

}  // namespace ondrel::forges
