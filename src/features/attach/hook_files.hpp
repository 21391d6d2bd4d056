// Clean-up of the per-session hook files that earlier runs left in the data
// folder ("claude-hooks-qv-<mode>-<16 hex>.json", "queen-hooks-qv-…").
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ondrel {

bool is_well_formed_hook_file(std::string_view name);
// Removes malformed hook files, old well-formed ones and old temporary
// left-overs; errors are absorbed.
void remove_old_hook_files(const std::filesystem::path& folder, std::chrono::seconds max_age);

}  // namespace ondrel
