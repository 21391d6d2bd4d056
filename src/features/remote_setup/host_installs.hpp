// Installs on a host as set-up jobs (the host's git key, Claude Code, Node
// through nvm, the companion tool and its onboarding) and the clone of a
// project into the application's folders there. Every download but Claude
// Code's official installer is checked against a pinned SHA-256 before it
// is run or unpacked.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "features/companion/setup/install.hpp"
#include "features/remote_setup/jobs.hpp"

namespace ondrel {

struct HostInstallPins {
  PinnedRelease release;
  std::string nvm_url;
  std::string nvm_sha256;
  std::string claude_url;
};

// The pinned addresses and checksums of this build. ONDREL_TEST_HOST_INSTALLS
// may name a JSON file that replaces them for tests: {"release_base",
// "checksums": {target: sum}, "nvm_url", "nvm_sha256", "claude_url"}.
HostInstallPins host_install_pins();

struct HostInstallStep {
  std::string script;
  std::chrono::seconds limit;
  std::string success;
};
// The step for `what`, or none for an unknown one.
std::optional<HostInstallStep> host_install_step(const std::string& what, const HostInstallPins& pins);

std::expected<SetupJobResult, Failure> host_install(const SetupEmitter& emit, const std::string& alias,
                                                    const std::string& job, const std::string& what,
                                                    const HostInstallPins& pins);

std::string host_clone_script(const std::string& url, const std::string& dest);
std::expected<SetupJobResult, Failure> host_clone(const SetupEmitter& emit, const std::string& alias,
                                                  const std::string& job, const std::string& url,
                                                  const std::string& dest);

}  // namespace ondrel
