// ACP bridges: npm packages that make an agent program speak ACP, installed
// by the application into its data folder ("acp-bridges") from a pinned
// lock file, checked to be exactly that list before they are started, and
// set up with npm's ci command under a lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace ondrel::acp {

struct AcpBridge {
  const char* package;
  const char* version;
  const char* bin;
  const char* label;
  const char* runs;
  const char* lock;
};

extern const char* const kCodexBridgeLock;
inline constexpr unsigned kMinNodeMajor = 20;
inline constexpr const char* kNpmRegistry = "https://registry.npmjs.org/";

// The row for a package name (byte for byte), or none.
const AcpBridge* bridge_for_package(const std::string& package);
// bridges / package folder ("@a/b" gives "a-b") / version.
std::filesystem::path bridge_version_dir(const std::filesystem::path& bridges, const AcpBridge& bridge);

struct BridgeProgram {
  std::filesystem::path program;
  bool node_script = false;
};
// The installed program when `folder` holds exactly the pinned bridge.
std::optional<BridgeProgram> installed_bridge_program(const std::filesystem::path& folder, const AcpBridge& bridge);
// None when `folder`'s lock and node_modules are the pinned ones, else why not.
std::optional<std::string> verify_bridge_install(const std::filesystem::path& folder, const std::string& pinned_lock);
bool is_node_script(const std::filesystem::path& path);
std::optional<std::string> node_beside(const std::string& npm);

// The command of a ready bridge (node and the script, or the program).
std::optional<std::pair<std::string, std::vector<std::string>>> acp_bridge_command(const std::string& package);
// acp_bridge_command with the bridges folder given (tests).
std::optional<std::pair<std::string, std::vector<std::string>>> bridge_command_in(const std::filesystem::path& bridges,
                                                                                  const std::string& package);
bool find_npm();
bool bridge_ready(const std::string& package);

// "Could not set up <label>: <reason>.\n<detail>" from npm's error output.
std::string describe_npm_failure(const std::string& label, const std::string& error_output);

// Installs the bridge into `bridges`; `progress` hears "download", "check"
// and "done".
std::expected<void, Failure> set_up_bridge(const std::filesystem::path& bridges, const AcpBridge& bridge,
                                           const std::string& npm, const std::optional<std::string>& search_path,
                                           const std::function<void(const std::string&)>& progress);
std::string node_message(const AcpBridge& bridge);

}  // namespace ondrel::acp
