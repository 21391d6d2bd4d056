// The settings file of a Claude Code session on an SSH host. The host cannot
// reach this computer's loopback address: the hook commands there read the
// curl configurations of the host's run folder, which name the socket that
// host forwarding ties back to the hook receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

struct HostSettingsInput {
  std::string_view text;                 // the sessions' settings file as written here
  std::filesystem::path local_folder;    // the folder of that file (its curl configurations)
  uint16_t port = 0;                     // the hook receiver's port
  std::string_view hook_token;           // the token the local configurations carry
  std::string_view run_dir;              // the host's run folder, absolute
  std::string_view orchestrator_folder;  // "ondrel-orchestrator" or "rovu-zavoz"
};

// The settings for the host: each hook command reads the run folder's
// hook.curl, permit.curl or overlap.curl, and the project folders of the
// host's home are added to the permitted folders. Fails when anything still
// names this computer's channel.
std::expected<std::string, std::string> rewrite_settings_for_remote(const HostSettingsInput& in);

// Sets each plugin id to false under "enabledPlugins" (made when missing).
void disable_plugins(Json& settings, const std::vector<std::string>& ids);

}  // namespace ondrel
