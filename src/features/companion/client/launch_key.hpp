// The launch key: 64 hexadecimal characters made once per run and stored in
// "app-launch.key" in the companion tool's "agents" folder; the companion
// tool and its daemon are shown it to recognise this application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

// Makes this run's key unless it has one; failures leave the run without.
void make_launch_key(const std::filesystem::path& agents_dir);
// This run's key, when it made one.
std::optional<std::string> launch_key();
// Removes the key file when it still holds this run's key.
void remove_launch_key(const std::filesystem::path& agents_dir);
// The same for the folder this run wrote its key to.
void remove_own_launch_key();

}  // namespace ondrel
