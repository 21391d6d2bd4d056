// Host folders and clones: whether a path on a host is a folder the
// application may work in, and cloning a repository there with the host's
// own git access.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

class Dispatcher;

// 1 to 512 bytes, not beginning with "-", no white space or control
// characters.
bool is_valid_git_url(std::string_view url);

// The two scripts, for tests and for reading.
std::string remote_is_dir_script(std::string_view path);
std::string remote_clone_script(std::string_view url, std::string_view dest);

// The folder's real path on the host, or none (bad path, outside the
// allowed folders, not a folder, host not reachable).
std::optional<std::string> remote_is_dir_check(const std::string& alias, const std::string& path);

// Clones `url` into `dest` on the host and answers the clone's real path.
// A folder that already holds a checkout is answered as it is, without
// looking at its origin; nothing is cloned then.
std::expected<std::string, std::string> remote_clone_repo(const std::string& alias, const std::string& url,
                                                          const std::string& dest);

}  // namespace ondrel
