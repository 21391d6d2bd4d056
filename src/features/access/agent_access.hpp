// Which provider key an agent program gets at launch, and the variables
// that carry it: the model-access store (model-access.json) maps an agent to
// a provider, the provider's key comes from the desktop keyring, and the
// base address points at the companion tool's model proxy when it runs and
// serves that provider. Per session the summary of the access (never the
// key) is kept for the access overview.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/access/model_access.hpp"
#include "features/attach/session_identity.hpp"

namespace ondrel {

enum class ApiKind { Anthropic, OpenAiCompatible, Gemini };

struct Provider {
  std::string id, name, base_url;
  std::optional<std::string> proxy_path;
  ApiKind kind;
};

// The keyring service under which provider keys are kept.
inline constexpr const char* kKeyringService = "Ondrel";

const std::vector<Provider>& provider_table();
const Provider* provider_by_id(std::string_view id);

// The store as the launch reads it; a missing or unreadable file is the
// empty store.
ModelAccessStore load_model_access(const std::filesystem::path& data_dir);

// The agent programs that can be given a key, in the agent table's order.
const std::vector<std::string>& access_agent_ids();
bool known_agent(std::string_view agent);
// The providers whose API kind one of the agent's routes speaks, in
// provider-table order.
std::vector<std::string> provider_fits(std::string_view agent);
// The key variables of the agent's routes, in route order (repeats kept).
std::vector<std::string> agent_key_variables(std::string_view agent);
// Every key, base-address and cleared variable of every agent (with
// repeats, in the agent table's order).
std::vector<std::string> managed_variable_names();

// When a mapped key applies: always, only for agents listed as helpers, or
// never (2 and any other value).
enum class AccessMode : uint8_t { Always = 0, HelperOnly = 1, Never = 2 };

struct AgentAccess {
  EnvPairs env;
  std::string agent, provider;
  std::vector<std::string> notes;
  bool via_proxy = false;
};

struct SessionAccess {
  std::string agent, provider;
  std::vector<std::string> notes;
  bool via_proxy = false;
};

// A provider's key from the desktop keyring (service "Ondrel", account the
// provider id), or none.
using ProviderKeyReader = std::function<std::optional<std::string>(std::string_view provider)>;
// The keyring lookup under kKeyringService.
std::optional<std::string> keyring_provider_key(std::string_view provider);

std::optional<AgentAccess> resolve_agent_access(const ModelAccessStore& store, std::string_view agent, uint8_t mode,
                                                bool proxy_ready, uint16_t proxy_port,
                                                const ProviderKeyReader& read_key);

// Resolves, adds the note about Claude's own settings and records (or
// removes) the session's summary; the pairs to set (empty: own login).
EnvPairs agent_access(const std::filesystem::path& data_dir, std::string_view agent, std::string_view session_id,
                      uint8_t mode, bool proxy_ready, uint16_t proxy_port,
                      const ProviderKeyReader& read_key = keyring_provider_key);

// The pairs alone for a run outside any session (a side conversation): the
// proxy is asked for (and started) first; no summary, no note.
EnvPairs agent_access_env(const std::filesystem::path& data_dir, std::string_view agent, uint8_t mode,
                          const ProviderKeyReader& read_key = keyring_provider_key);

std::optional<SessionAccess> cached_agent_access(std::string_view session_id);
// A copy of every session's summary, by session id.
std::map<std::string, SessionAccess> session_access_snapshot();
// Records a session on the Ondrel balance ("Ondrel balance", no notes).
void record_session_access(std::string_view session_id, SessionAccess access);

// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN, ANTHROPIC_BASE_URL (non-empty
// strings of "env") and "apiKeyHelper" that a Claude settings file sets.
std::vector<std::string> claude_settings_overrides(const std::filesystem::path& file);
// The home folder whose ".claude/settings.json" the access note reads: HOME
// as it stands (whatever its bytes), "/" when it is not set.
std::filesystem::path claude_note_home();
// "<name> in <file>" for Claude's configuration folder's settings.json, then
// the project's .claude/settings.json and .claude/settings.local.json.
std::vector<std::string> claude_settings_override_lines(const std::filesystem::path& folder);

}  // namespace ondrel
