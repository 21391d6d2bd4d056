// Turn points: the worktree kept before each prompt as a commit under the
// session's private refs and a point in its book; the saved states that
// going back records for its undo; forgetting a session's points.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "features/rewind/snapshot.hpp"
#include "features/rewind/store.hpp"

namespace ondrel::rewind {

inline constexpr size_t kMaxPoints = 100;
inline constexpr size_t kMaxSaved = 20;
inline constexpr uint64_t kRepeatMs = 1500;

std::string turn_ref(const std::string& session_id, const std::string& name);

// Keeps the worktree state `tree` (taken at `at`) as the session's next
// point. Points are kept only for folders on this computer: with a host
// given, whatever its value, nothing is done. Failures go to standard error
// as one "rewind: " line.
void save_turn_point(const std::optional<std::string>& host, const std::string& session_id,
                     const std::filesystem::path& folder, const std::string& tree, uint64_t at);
// The same for any folder of a repository, taking the snapshot itself, and
// answering the repository top it kept the point for: nothing when the
// folder is in no repository or on a host.
std::optional<std::string> save_turn_point_now(const std::optional<std::string>& host, const std::string& session_id,
                                               const std::string& folder);

std::expected<void, std::string> add_saved_state(const OpLimit& limit, const std::string& session_id, uint32_t k,
                                                 const std::string& tree, const std::string& commit,
                                                 const std::filesystem::path& folder, bool partial);
std::expected<void, std::string> forget_turn_points(const std::string& session_id);
// Runs "git update-ref -d" in the folder with no limit; the result is ignored.
void delete_ref(const std::filesystem::path& folder, const std::string& ref);
// The folder is there (links followed); false for an empty path.
bool folder_exists(const std::filesystem::path& folder);
// The book's points, oldest first.
std::expected<std::vector<Point>, std::string> turn_points(const std::string& session_id);
// The same as JSON.
std::expected<Json, std::string> list_points(const std::string& session_id);

}  // namespace ondrel::rewind
