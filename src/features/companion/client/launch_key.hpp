// The launch key: 64 hexadecimal characters made once per run and stored in
// "app-launch.key" in the "agents" folder of the companion tool's data
// folder; the companion tool and its daemon are shown it to recognise this
// application. The "agents" folder is made private (0700) and the key file
// 0600; a link in place of the folder is never written or removed through.
// The key is written only where the companion tool's data folder is there
// already.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

// Makes this run's key unless it has one; failures leave the run without.
void make_launch_key(const std::filesystem::path& companion_dir);
// This run's key, when it made one.
std::optional<std::string> launch_key();
// Removes the key file when it still holds exactly this run's key.
void remove_launch_key(const std::filesystem::path& companion_dir);
// The same for the folder this run wrote its key to.
void remove_own_launch_key();
// Tests: this run forgets its key (the file stays), so the next make_launch_key makes one.
void forget_launch_key();

}  // namespace ondrel
