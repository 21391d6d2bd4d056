// File names that look like credentials: they never travel with a move, as
// uncommitted work or in commits that a move would push.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

// Only the path's text is looked at, never the file.
bool looks_like_secret(std::string_view path);

// The files (deletions left out) that commits reachable from `head` touch
// and that neither a remote-tracking branch nor the other side's head (when
// this side has that commit) holds; sorted, each once.
std::expected<std::vector<std::string>, std::string> list_unpushed_files(const SideRunner& run,
                                                                         std::string_view side_name,
                                                                         std::string_view top, std::string_view head,
                                                                         const std::optional<std::string>& other_head);

// The secret-looking names among `paths`, in their order.
std::vector<std::string> secret_looking(const std::vector<std::string>& paths);
// The names joined by a comma and a blank.
std::string joined_names(const std::vector<std::string>& names);

}  // namespace ondrel::move
