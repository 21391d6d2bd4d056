#include "features/access/agent_access.hpp"

#include <algorithm>
#include <mutex>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"

namespace ondrel {

namespace {

struct AccessRoute {
  ApiKind kind;
  std::vector<std::string> key_vars, base_vars;
};

// The agents that can be pointed at a provider, with their variables.
std::vector<AccessRoute> routes_of(std::string_view agent) {
  if (agent == "claude") return {{ApiKind::Anthropic, {"ANTHROPIC_API_KEY"}, {"ANTHROPIC_BASE_URL"}}};
  if (agent == "codex")
    return {{ApiKind::OpenAiCompatible, {"OPENAI_API_KEY", "CODEX_API_KEY"}, {"OPENAI_BASE_URL"}}};
  if (agent == "gemini")
    return {{ApiKind::Gemini, {"GEMINI_API_KEY"}, {"GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"}}};
  if (agent == "opencode")
    return {{ApiKind::Anthropic, {"ANTHROPIC_API_KEY"}, {"ANTHROPIC_BASE_URL"}},
            {ApiKind::OpenAiCompatible, {"OPENAI_API_KEY"}, {"OPENAI_BASE_URL"}}};
  if (agent == "qwen") return {{ApiKind::OpenAiCompatible, {"OPENAI_API_KEY"}, {"OPENAI_BASE_URL"}}};
  return {};
}

bool known_agent(std::string_view agent) {
  static const std::vector<std::string_view> ids{"claude", "codex", "copilot", "gemini", "cursor", "opencode",
                                                 "goose",  "qwen",  "cline",   "droid",  "kiro",   "aider"};
  return std::find(ids.begin(), ids.end(), agent) != ids.end();
}

// A variable an inherited value of which must not win over the key.
std::vector<std::string> cleared_vars(std::string_view agent) {
  if (agent == "claude") return {"ANTHROPIC_AUTH_TOKEN"};
  if (agent == "gemini") return {"GOOGLE_API_KEY"};
  return {};
}

std::mutex g_cache_mu;
std::map<std::string, SessionAccess, std::less<>> g_cache;

bool read_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

const std::vector<Provider>& provider_table() {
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
  ModelAccessStore empty;
  auto text = read_file_text(data_dir / "model-access.json");
  if (!text) return empty;
  bool repeats = false;
  auto doc = json::parse(*text, &repeats);
  if (!doc || repeats || !doc->is_object()) return empty;
  ModelAccessStore s;
  if (auto k = doc->find("keys"); k != doc->end() && !read_string_list(*k, s.keys)) return empty;
  if (auto h = doc->find("helpers"); h != doc->end() && !read_string_list(*h, s.helpers)) return empty;
  if (auto m = doc->find("map"); m != doc->end()) {
    if (!m->is_object()) return empty;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_string()) return empty;
      s.map[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto c = doc->find("custom_base"); c != doc->end()) {
    if (!c->is_string()) return empty;
    s.custom_base = c->get<std::string>();
  }
  return s;
}

std::optional<std::string> keyring_provider_key(std::string_view) { return std::nullopt; }

std::optional<AgentAccess> resolve_agent_access(const ModelAccessStore& store, std::string_view agent,
                                                uint8_t mode, bool proxy_ready, uint16_t proxy_port,
                                                const ProviderKeyReader& read_key) {
  if (mode == static_cast<uint8_t>(AccessMode::HelperOnly)) {
    if (std::find(store.helpers.begin(), store.helpers.end(), agent) == store.helpers.end()) return std::nullopt;
  } else if (mode != static_cast<uint8_t>(AccessMode::Always)) {
    return std::nullopt;
  }
  if (!known_agent(agent)) return std::nullopt;
  auto mapped = store.map.find(std::string(agent));
  if (mapped == store.map.end()) return std::nullopt;
  const Provider* provider = provider_by_id(mapped->second);
  if (!provider) return std::nullopt;
  auto routes = routes_of(agent);
  auto route = std::find_if(routes.begin(), routes.end(), [&](const AccessRoute& r) { return r.kind == provider->kind; });
  if (route == routes.end()) return std::nullopt;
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
  if (base.empty()) return std::nullopt;
  for (const auto& v : route->key_vars) out.env.emplace_back(v, *key);
  for (const auto& v : route->base_vars) out.env.emplace_back(v, base);
  for (const auto& v : cleared_vars(agent)) out.env.emplace_back(v, "");
  out.agent = std::string(agent);
  out.provider = provider->id;
  return out;
}

std::vector<std::string> claude_settings_overrides(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto text = read_file_text(file);
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  if (auto env = doc->find("env"); env != doc->end() && env->is_object())
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"})
      if (auto v = env->find(name); v != env->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
        out.push_back(name);
  if (auto h = doc->find("apiKeyHelper"); h != doc->end() && h->is_string() && !h->get_ref<const std::string&>().empty())
    out.push_back("apiKeyHelper");
  return out;
}

EnvPairs agent_access(const std::filesystem::path& data_dir, std::string_view agent, std::string_view session_id,
                      uint8_t mode, bool proxy_ready, uint16_t proxy_port, const ProviderKeyReader& read_key) {
  auto access = resolve_agent_access(load_model_access(data_dir), agent, mode, proxy_ready, proxy_port, read_key);
  if (access && agent == "claude") {
    auto names = claude_settings_overrides(std::filesystem::path(home_dir_or_root()) / ".claude" / "settings.json");
    if (!names.empty()) {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      access->notes.push_back("~/.claude/settings.json sets " + joined + ", which Claude applies over Ondrel's.");
    }
  }
  {
    std::lock_guard lk(g_cache_mu);
    if (access) g_cache[std::string(session_id)] = {access->agent, access->provider, access->notes, access->via_proxy};
    else if (auto it = g_cache.find(session_id); it != g_cache.end()) g_cache.erase(it);
  }
  return access ? std::move(access->env) : EnvPairs{};
}

std::optional<SessionAccess> cached_agent_access(std::string_view session_id) {
  std::lock_guard lk(g_cache_mu);
  auto it = g_cache.find(session_id);
  if (it == g_cache.end()) return std::nullopt;
  return it->second;
}

void record_session_access(std::string_view session_id, SessionAccess access) {
  std::lock_guard lk(g_cache_mu);
  g_cache[std::string(session_id)] = std::move(access);
}

}  // namespace ondrel
