// Private build folders of worker sessions: their names (a folder key per
// worktree), the shell prefix that prepares one on the agent's machine and
// exports cargo's target folder (with the shared compiler cache on top),
// and their removal: after a worktree is removed (here or on a host), and
// at start-up for folders unused for 30 days that no kept session names.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::rights {

// The shell text that makes "build-<key>/cargo-target" privately (exits 1
// when the person already chose where cargo builds, or on any doubt).
std::string build_folder_script();

// The prefix put in front of an agent's command line: prepares the build
// folder and exports ONDREL_WS_BUILD and CARGO_BUILD_TARGET_DIR, then with
// `share` and a cache folder the compiler cache; ends in "; " so the agent
// runs either way. None when the folders are not of the expected shape.
std::optional<std::string> shared_build_setup(std::string_view build_folder, std::string_view project,
                                              const std::optional<std::string>& cache_folder, bool share);

// ---- removal

// The removed worktree's build folder under <data>/builds, renamed to
// ".prune-<key>" and removed; its name, or none when nothing was removed
// (the worktree still exists, no key, no such plain folder).
std::optional<std::string> prune_local_build_folder(const std::filesystem::path& data_dir, std::string_view worktree,
                                                    std::string_view common_dir);

// The command that does the same on a host below `quoted_base`; none
// without a valid key.
std::optional<std::string> build_prune_command(std::string_view quoted_base, std::string_view worktree,
                                               std::string_view common_dir);

// When `answer` carries a "@@build" block with two absolute folders, prunes
// that worktree's build folder on a thread of its own (here, or on the host
// with a limit of 600 s). Returns at once.
void spawn_build_folder_prune(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                              std::string_view answer);
// The same, run on the calling thread; true when a prune was started.
bool run_build_folder_prune(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                            std::string_view answer);

// Renames builds/<key> to builds/.prune-<key> and removes it; false when
// the rename failed.
bool prune_build_folder(const std::filesystem::path& builds, std::string_view key);

// The newest modification time of the folder, its cargo-target and the
// debug and release deps and .fingerprint folders; none when none can be
// read.
std::optional<std::filesystem::file_time_type> newest_use_time(const std::filesystem::path& folder);

// Prunes <base>/builds/<key> folders unused for longer than `max_age`,
// examining at most `limit` of them and keeping those in `keep`; leftovers
// ".prune-<key>" are removed too. Answers the keys pruned.
std::vector<std::string> prune_build_folders(const std::filesystem::path& base, std::chrono::seconds max_age,
                                             size_t limit, const std::set<std::string>& keep);

// Build folder names that kept sessions' rights documents bind as their
// own worktree's build folder.
std::set<std::string> build_folders_in_use(const std::filesystem::path& data_dir,
                                           const std::function<bool(std::string_view)>& is_kept);

// The start-up pass: 30 days, 256 folders, kept sessions' folders kept;
// one line on standard error per folder removed.
void prune_unused_build_folders_at_start(const std::filesystem::path& data_dir,
                                         const std::function<bool(std::string_view)>& is_kept);

}  // namespace ondrel::rights
