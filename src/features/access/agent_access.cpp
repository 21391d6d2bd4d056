/*
 * Works out which environment variables give an agent its provider's key and address, and
 * remembers per session what was chosen. An agent's routes and the provider table meet in ApiKind:
 * a provider fits an agent when one of the agent's routes has the same kind. resolve_agent_access
 * makes the decision without touching shared state; agent_access adds notes and records the
 * outcome in g_cache, while agent_access_env returns just the variables. The cache is shared
 * between threads under g_cache_mu, and its readers get copies.
 */
#include "features/access/agent_access.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "features/access/model_access.hpp"
#include "features/access/proxy_status.hpp"
#include "features/attach/claude_config.hpp"
#include "features/keyring/secret_service.hpp"

namespace ondrel {

namespace {

// One kind of API an agent can speak. Every variable in key_vars receives the same key, and every
// one in base_vars the same address.
struct AccessRoute {
  ApiKind kind;
  std::vector<std::string> key_vars, base_vars;
};

// The agents that can be pointed at a provider, with their variables.
std::vector<AccessRoute> routes_of(std::string_view agent) {
  if (agent == "claude") return {{ApiKind::Anthropic, {"ANTHROPIC_API_KEY"}, {"ANTHROPIC_BASE_URL"}}};
  if (agent == "codex") return {{ApiKind::OpenAiCompatible, {"OPENAI_API_KEY", "CODEX_API_KEY"}, {"OPENAI_BASE_URL"}}};
  if (agent == "gemini")
    return {{ApiKind::Gemini, {"GEMINI_API_KEY"}, {"GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"}}};
  // The one agent here with two routes; the kind of the mapped provider decides which set of
  // variables is filled.
  if (agent == "opencode")
    return {{ApiKind::Anthropic, {"ANTHROPIC_API_KEY"}, {"ANTHROPIC_BASE_URL"}},
            {ApiKind::OpenAiCompatible, {"OPENAI_API_KEY"}, {"OPENAI_BASE_URL"}}};
  if (agent == "qwen") return {{ApiKind::OpenAiCompatible, {"OPENAI_API_KEY"}, {"OPENAI_BASE_URL"}}};
  // Known agents without a route, such as cursor and aider, end here as well, so no provider fits
  // them and no access is resolved for them.
  return {};
}

// A variable an inherited value of which must not win over the key.
std::vector<std::string> cleared_vars(std::string_view agent) {
  if (agent == "claude") return {"ANTHROPIC_AUTH_TOKEN"};
  if (agent == "gemini") return {"GOOGLE_API_KEY"};
  return {};
}

// Guards g_cache; hold it for each read or write of the map.
std::mutex g_cache_mu;
// The transparent comparator lets find take a string_view without building a string first.
std::map<std::string, SessionAccess, std::less<>> g_cache;

}  // namespace

bool known_agent(std::string_view agent) {
  const auto& ids = access_agent_ids();
  return std::find(ids.begin(), ids.end(), agent) != ids.end();
}

const std::vector<Provider>& provider_table() {
  // The fourth value is the path on the local proxy: an empty string means its root, nullopt that
  // the provider is not reached through it. "custom" has no address here because the store
  // supplies it. The table is static, so pointers from provider_by_id stay valid.
  static const std::vector<Provider> table{
      {"anthropic", "Anthropic", "https://api.anthropic.com", "", ApiKind::Anthropic},
      {"openai", "OpenAI", "https://api.openai.com/v1", "/v1", ApiKind::OpenAiCompatible},
      {"google", "Google", "https://generativelanguage.googleapis.com", "", ApiKind::Gemini},
      {"xai", "xAI", "https://api.x.ai/v1", std::nullopt, ApiKind::OpenAiCompatible},
      {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", std::nullopt, ApiKind::OpenAiCompatible},
      {"custom", "Custom", "", std::nullopt, ApiKind::OpenAiCompatible},
  };
  return table;
}

const Provider* provider_by_id(std::string_view id) {
  for (const auto& p : provider_table())
    if (p.id == id) return &p;
  return nullptr;
}

ModelAccessStore load_model_access(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return {};
  return read_model_access(model_access_path(data_dir));
}

std::optional<std::string> keyring_provider_key(std::string_view provider) {
  return keyring::find(kKeyringService, provider);
}

const std::vector<std::string>& access_agent_ids() {
  static const std::vector<std::string> ids{"claude", "codex", "copilot", "gemini", "cursor", "opencode",
                                            "goose",  "qwen",  "cline",   "droid",  "kiro",   "aider"};
  return ids;
}

// The result follows the order of the provider table, and any_of lists a provider once however
// many routes match. For codex it is openai, xai, openrouter and custom.
std::vector<std::string> provider_fits(std::string_view agent) {
  std::vector<std::string> out;
  auto routes = routes_of(agent);
  for (const auto& p : provider_table())
    if (std::any_of(routes.begin(), routes.end(), [&](const AccessRoute& r) { return r.kind == p.kind; }))
      out.push_back(p.id);
  return out;
}

std::vector<std::string> agent_key_variables(std::string_view agent) {
  std::vector<std::string> out;
  for (const auto& r : routes_of(agent)) out.insert(out.end(), r.key_vars.begin(), r.key_vars.end());
  return out;
}

// Names repeat when agents share them: OPENAI_API_KEY comes up for codex, opencode and qwen. A
// caller that needs each name once has to remove the duplicates.
std::vector<std::string> managed_variable_names() {
  std::vector<std::string> out;
  for (const auto& agent : access_agent_ids()) {
    for (const auto& r : routes_of(agent)) {
      out.insert(out.end(), r.key_vars.begin(), r.key_vars.end());
      out.insert(out.end(), r.base_vars.begin(), r.base_vars.end());
    }
    for (auto& v : cleared_vars(agent)) out.push_back(std::move(v));
  }
  return out;
}

// Returns nullopt at the first condition that fails, so a result always carries both a key and an
// address, not one without the other.
std::optional<AgentAccess> resolve_agent_access(const ModelAccessStore& store, std::string_view agent, uint8_t mode,
                                                bool proxy_ready, uint16_t proxy_port,
                                                const ProviderKeyReader& read_key) {
  // HelperOnly asks for the agent to be in the helpers list, Always skips that test, and any other
  // number gives no access.
  if (mode == static_cast<uint8_t>(AccessMode::HelperOnly)) {
    if (std::find(store.helpers.begin(), store.helpers.end(), agent) == store.helpers.end()) return std::nullopt;
  } else if (mode != static_cast<uint8_t>(AccessMode::Always)) {
    return std::nullopt;
  }
  if (!known_agent(agent)) return std::nullopt;
  auto mapped = store.map.find(std::string(agent));
  if (mapped == store.map.end()) return std::nullopt;
  const Provider* provider = provider_by_id(mapped->second);
  // The map holds plain ids, so one that is not in the table, or below one of a kind the agent
  // can't use, is treated as no access.
  if (!provider) return std::nullopt;
  auto routes = routes_of(agent);
  auto route = std::find_if(routes.begin(), routes.end(),
                            [&](const AccessRoute& r) { return r.kind == provider->kind; });
  if (route == routes.end()) return std::nullopt;
  // The key is read only after the mapping has proved usable. An unset reader counts as having no
  // key.
  auto key = read_key ? read_key(provider->id) : std::nullopt;
  if (!key) return std::nullopt;

  AgentAccess out;
  std::string base;
  if (proxy_ready && provider->proxy_path) {
    base = "http://127.0.0.1:" + std::to_string(proxy_port) + *provider->proxy_path;
    out.via_proxy = true;
  } else {
    base = provider->id == "custom" ? store.custom_base : provider->base_url;
  }
  // Happens for "custom" while no address is set. Going on would hand over the key together with
  // an empty address.
  if (base.empty()) return std::nullopt;
  for (const auto& v : route->key_vars) out.env.emplace_back(v, *key);
  for (const auto& v : route->base_vars) out.env.emplace_back(v, base);
  // Listed with an empty value instead of left out, since a missing pair would say nothing about
  // an inherited value.
  for (const auto& v : cleared_vars(agent)) out.env.emplace_back(v, "");
  out.agent = std::string(agent);
  out.provider = provider->id;
  return out;
}

// Returns the names of the settings, not their values. A file that can't be read, parsed or taken
// as an object gives an empty list, the same as one that sets nothing.
std::vector<std::string> claude_settings_overrides(const std::filesystem::path& file) {
  std::vector<std::string> out;
  // Settings files are small; a huge one is not read whole.
  auto text = read_file(file, 1u << 20);
  // A leading byte-order mark, which the JSON parser would skip, makes the
  // file not JSON: it sets nothing.
  if (!text || text->starts_with("\xEF\xBB\xBF")) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  // Empty strings and values of other types do not count as set.
  if (auto env = doc->find("env"); env != doc->end() && env->is_object())
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"})
      if (auto v = env->find(name); v != env->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
        out.push_back(name);
  if (auto h = doc->find("apiKeyHelper");
      h != doc->end() && h->is_string() && !h->get_ref<const std::string&>().empty())
    out.push_back("apiKeyHelper");
  return out;
}

std::filesystem::path claude_note_home() {
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

EnvPairs agent_access(const std::filesystem::path& data_dir, std::string_view agent, std::string_view session_id,
                      uint8_t mode, bool proxy_ready, uint16_t proxy_port, const ProviderKeyReader& read_key) {
  auto access = resolve_agent_access(load_model_access(data_dir), agent, mode, proxy_ready, proxy_port, read_key);
  // Only claude has its settings file checked, and only when access was resolved, since otherwise
  // there is nothing to override.
  if (access && agent == "claude") {
    auto names = claude_settings_overrides(claude_note_home() / ".claude" / "settings.json");
    if (!names.empty()) {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      access->notes.push_back("~/.claude/settings.json sets " + joined + ", which Claude applies over Ondrel's.");
    }
  }
  {
    // Locked after the file and key reads above, so slow reads do not hold up other users of the
    // cache.
    std::lock_guard lk(g_cache_mu);
    // The variables, and with them the key, are left out of the cached entry. A session that now
    // resolves to no access loses its earlier entry, so the overview does not go on showing it.
    if (access) g_cache[std::string(session_id)] = {access->agent, access->provider, access->notes, access->via_proxy};
    else if (auto it = g_cache.find(session_id); it != g_cache.end()) g_cache.erase(it);
  }
  return access ? std::move(access->env) : EnvPairs{};
}

// Calls ensure_proxy for the proxy's state instead of being given it, and leaves the session cache
// alone, as it has no session id.
EnvPairs agent_access_env(const std::filesystem::path& data_dir, std::string_view agent, uint8_t mode,
                          const ProviderKeyReader& read_key) {
  const auto store = load_model_access(data_dir);
  const auto proxy = ensure_proxy();
  auto access = resolve_agent_access(store, agent, mode, proxy.ready, proxy.port, read_key);
  return access ? std::move(access->env) : EnvPairs{};
}

std::optional<SessionAccess> cached_agent_access(std::string_view session_id) {
  std::lock_guard lk(g_cache_mu);
  auto it = g_cache.find(session_id);
  if (it == g_cache.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, SessionAccess> session_access_snapshot() {
  std::lock_guard lk(g_cache_mu);
  // Built from a range because the cache's comparator makes it a different map type from the one
  // returned.
  return {g_cache.begin(), g_cache.end()};
}

std::vector<std::string> claude_settings_override_lines(const std::filesystem::path& folder) {
  const std::filesystem::path config = claude_config_dir();
  const std::pair<std::filesystem::path, std::string> files[] = {
      {config / "settings.json", "~/.claude/settings.json"},
      {folder / ".claude" / "settings.json", ".claude/settings.json"},
      {folder / ".claude" / "settings.local.json", ".claude/settings.local.json"},
  };
  std::vector<std::string> out;
  // A name set in two files gives two lines, such as "ANTHROPIC_API_KEY in .claude/settings.json"
  // and the same for settings.local.json.
  for (const auto& [file, label] : files)
    for (const auto& name : claude_settings_overrides(file)) out.push_back(name + " in " + label);
  return out;
}

// Replaces whatever was recorded for the session before.
void record_session_access(std::string_view session_id, SessionAccess access) {
  std::lock_guard lk(g_cache_mu);
  g_cache[std::string(session_id)] = std::move(access);
}

}  // namespace ondrel
