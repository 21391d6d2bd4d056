// The marker that tells the companion tool the desktop application is
// installed: "app/ondrel-code.json" in the tool's data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ondrel {

enum class PresenceOutcome { Written, Unchanged, Skipped };

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& path);
std::expected<PresenceOutcome, std::string> write_presence_marker(bool enabled, const std::filesystem::path& base);
// The start-up thread's body: writes the marker when the tool is installed.
void presence_marker_thread();

}  // namespace ondrel
