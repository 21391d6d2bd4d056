// Reading one copy of a folder's git state on either side, and comparing the
// two copies of a move: what stays behind, what blocks, what differs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

// The script that reads one copy; `excludes` are kept out of the working
// tree's id.
std::string copy_state_script(std::string_view folder, const std::vector<std::string>& excludes);
// The script's output read into a copy state, or the reading's failure.
std::expected<CopyRead, std::string> parse_copy_state(std::string_view out, std::string_view err);
std::expected<CopyRead, std::string> read_copy_state(const SideRunner& run, std::string_view folder,
                                                     const std::vector<std::string>& excludes);

// Reads both copies and decides what stays behind (dependency folders and
// untracked files the other side ignores).
std::expected<Comparison, std::string> compare_copies(const Side& src, const Side& dst, std::string_view label);

// Same HEAD, index tree and working tree (all present).
bool copies_same(const CopyState& a, const CopyState& b);
// Compares this computer's copy with the host's and answers whether both
// are repositories at one commit with the same index and working tree, the
// paths left out of a move not counted; any failure answers false.
bool copies_same_files(const SideRunner& local, const SideRunner& host, const std::string& mac_path,
                       const std::string& host_path);
bool copies_same_files(const std::string& alias, const std::string& mac_path, const std::string& host_path);
// Nothing staged, changed or untracked that would move.
bool copy_clean(const CopyState& a);
// The first ten characters of head, index tree and working tree.
std::string copy_fingerprint(const CopyState& a);

// The first sentence that stops work from moving from `src` to `dst`.
std::optional<std::string> check_move_compatibility(const CopyState& src, const CopyState& dst, std::string_view label,
                                                    std::string_view src_name);

std::expected<std::vector<std::string>, std::string> list_changed_files(const SideRunner& run,
                                                                        std::string_view side_name,
                                                                        std::string_view top, std::string_view from,
                                                                        std::string_view to, std::string_view filter);

}  // namespace ondrel::move
