/*
 * Goes through the agent list once and rewrites the ACP fields of entries whose profile uses the
 * "acp" driver. Readiness is worked out first from the two callbacks, and the texts on what is
 * missing are then filled in only for an installed agent that is not ready.
 */
#include "features/agents/acp_readiness.hpp"

#include "features/agents/agent_profiles.hpp"

namespace ondrel {

namespace {

// The one agent whose ACP side is an npm package.
constexpr const char* kBridgePackage = "@agentclientprotocol/codex-acp";
constexpr const char* kBridgeVersion = "2.6.0";
constexpr const char* kBridgeLabel = "the Codex bridge";
constexpr const char* kBridgeCompanion = "the native Codex program it runs";
constexpr int kBridgeNodeMajor = 20;

}  // namespace

void mark_acp_readiness(std::vector<AgentInfo>& agents, const std::function<bool(const std::string&)>& on_login_path,
                        const std::function<bool(const std::string&)>& bridge_installed, bool npm_found) {
  for (auto& info : agents) {
    auto profile = agent_driver_lookup(info.id);
    if (!profile || profile->driver != "acp") continue;
    const bool bridged = profile->launch.adapter == kBridgePackage;
    bool ready;
    // The bridge counts from either place, the app's folder or the login PATH; the PATH is asked
    // only when the folder has none.
    if (bridged) ready = info.installed && (bridge_installed(kBridgePackage) || on_login_path(profile->launch.binary));
    else ready = info.installed && on_login_path(profile->launch.binary);
    info.acp_ready = ready;
    // Cleared on each pass, so a list marked earlier keeps no old text once its agent is ready.
    info.acp_missing.reset();
    info.acp_setup.reset();
    info.acp_setup_note.reset();
    // An agent that is not installed ends with acp_ready false and no hint about the missing
    // piece.
    if (!info.installed || ready) continue;
    if (!bridged) {
      info.acp_missing = "Needs " + profile->launch.binary + " on the login PATH";
    } else if (npm_found) {
      std::string package = kBridgePackage;
      info.acp_missing = std::string("Needs ") + kBridgeLabel;
      info.acp_setup = "available";
      // Drops the scope for display: "@agentclientprotocol/codex-acp" becomes "codex-acp". A name
      // without "/" would stay whole, since npos + 1 wraps to 0.
      info.acp_setup_note = "Set up installs " + package.substr(package.rfind('/') + 1) + " " + kBridgeVersion +
                            " from " + kNpmRegistryDomain + " into the app's folder, with " + kBridgeCompanion + ".";
    } else {
      info.acp_missing = std::string("Setting up ") + kBridgeLabel + " needs Node.js " +
                         std::to_string(kBridgeNodeMajor) + " or newer. Install Node.js from " + kNodeJsDomain +
                         ", then look again.";
      info.acp_setup = "needs_node";
    }
  }
}

}  // namespace ondrel
