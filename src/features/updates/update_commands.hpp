// What the update commands do: the outcome of a guarded update for the new
// (or restored) version's interface, the version not to offer again, and
// the restart that hands over to the watcher when a guard is armed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// {"kind": "updated", from, to} or {"kind": "rolled_back", from, to, why}
// once, closing the guard; null when there is nothing to report.
Json update_confirm_report(const std::filesystem::path& data, const std::string& running_version);
// The guard's version not to offer again, or null.
Json update_skipped_version(const std::filesystem::path& data);
// Starts the watcher when a guard is armed and its kept copy exists; a given
// application path becomes the guard's target first. True once the watcher
// runs, false when no guard asks for one; when the kept copy does not run,
// the sentence for the person, and the guard stays armed for the next start.
std::expected<bool, std::string> start_update_watch_if_guarded(
    const std::filesystem::path& data, const std::optional<std::filesystem::path>& app,
    std::chrono::milliseconds start_limit = std::chrono::seconds(10));

inline constexpr std::string_view kWatcherDidNotStart =
    "The update is installed, but the copy of the last good version that would watch the restart did not start, so "
    "Ondrel Code stays open. Quit it and open it again to use the new version.";
// The application bundle that holds `exe` under its former name, renamed to
// "Ondrel.app"; none elsewhere (always so outside a bundle).
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& exe);

}  // namespace ondrel
