// Bringing a destination copy of a repository folder to the exact state of
// a source copy: commits through origin, uncommitted work as two binary
// patches (staged, then the rest) with an undo when anything goes wrong.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

// Fills pushed, fast_forward, applied and fingerprint of `result`.
std::expected<void, std::string> move_work_tree(const Side& src, const Side& dst, std::string_view label,
                                                MoveResult& result);

// Names that the undo may remove: relative, without empty, "." or ".."
// pieces (the list comes from the other side's git).
std::vector<std::string> removable_names(const std::vector<std::string>& names);

// Shell text: removes each NUL-ended name read from standard input, unless
// one of the folders above it is a link.
std::string remove_names_loop(std::string_view input);

}  // namespace ondrel::move
