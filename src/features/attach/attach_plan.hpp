// The attach plan of a Claude Code session: how it reaches the companion
// tool `ondrel` (its MCP server, its hooks and the governor profile, Replace
// or Hybrid mode, the model proxy), the environment it gets and the settings
// and MCP files it is started with. Nothing here fails a start: every
// obstacle becomes a note with `on` false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/attach/attach_types.hpp"
#include "features/attach/hook_set.hpp"
#include "features/attach/proxy_route.hpp"
#include "features/attach/session_identity.hpp"
#include "features/attach/settings_scan.hpp"
#include "records/companion_capabilities.hpp"

namespace ondrel {

// The companion's capability record as the process caches it; the empty
// record (no profile armed, no drift claimed, the default header) until a
// source is set and has a record.
CapabilityRecord cached_capabilities();
// The feature that keeps the companion's self-description installs its
// cache reader here.
void set_capability_source(std::function<CapabilityRecord()> source);

// The hook decision for one session.
struct HookChoice {
  AttachPlan plan;
  EnvPairs identity_env;
  EnvPairs env;  // the caller's pairs, then the armed governor profile's
  HookSetAdditions additions;
  std::optional<Json> mcp_server;  // the companion's server entry, when the app hands it over
  std::optional<std::string> profile_var;
};

// Decides the mcp, hooks and governor notes, the hook groups to add, the
// mode (Unset counts as the default, Replace) and the drift note.
HookChoice choose_hook_set(const std::optional<std::string>& companion, const SettingsScan& scan,
                           std::string_view session_id, AttachMode mode, const CapabilityRecord& caps,
                           const EnvPairs& env, const AttachPart& proxy);

// Appends the rights hook and says so in the hooks note; nothing without
// the companion tool.
void add_rights_hook(HookSetAdditions& additions, AttachPlan& plan, const std::optional<std::string>& companion);

// Everything a plan is made from; `gather_claude_attach_input` fills the
// parts that come from this computer.
struct ClaudeAttachInput {
  std::filesystem::path base_settings;  // the session settings files go beside it
  std::string session_id;
  std::string folder;
  AttachMode mode = AttachMode::Unset;
  bool queen = false;
  std::optional<ModelAccess> access;
  bool verified = false;
  uint16_t port = 0;
  bool rights = false;
  std::optional<std::string> permission_mode;
  // From this computer:
  std::optional<std::string> companion;
  CapabilityRecord caps;
  SettingsScan scan;
  std::optional<std::string> login_base_url, login_headers;
  std::optional<std::string> key_helper;  // the gateway key's helper command
};

// Locates the companion tool, copies the capability record, scans Claude's
// settings for the folder and reads the login environment. Blocking.
void gather_claude_attach_input(ClaudeAttachInput& in);

struct ClaudeAttachResult {
  std::filesystem::path settings_path;  // empty when writing failed
  EnvPairs identity_env;
  EnvPairs env;
  AttachPlan plan;
  std::optional<std::filesystem::path> mcp_config_path;
  bool rights_hook = false;
};

// Writes "<base>-qv-<mode>-<16 hex>.json" (the same name for the same
// hooks and switches) and, with the companion's server,
// "<base>-qv-mcp-<16 hex of the project root>.json" or "ondrel-mcp.json",
// both written whole through a temporary name and a rename; a failed write
// becomes a note.
ClaudeAttachResult plan_claude_attach(const ClaudeAttachInput& in);

struct TerminalAttachResult {
  EnvPairs identity_env;
  EnvPairs env;
  AttachPlan plan;
  Json settings;
  std::optional<Json> mcp_config;
  bool routed = false;
};

// The same decisions for Claude Code started in a terminal, answered as
// JSON values for the launch to write.
TerminalAttachResult attach_notes(Json settings, const std::optional<std::string>& companion, const SettingsScan& scan,
                                  const CapabilityRecord& caps, std::string_view session_id, AttachMode mode,
                                  bool queen, std::string_view place, const ProxyCheck& check, std::string_view role,
                                  bool rights);

// 64-bit SipHash-1-3 with both keys zero.
uint64_t siphash13(std::string_view bytes);

}  // namespace ondrel
