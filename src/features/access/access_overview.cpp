#include "features/access/access_overview.hpp"

#include <algorithm>
#include <set>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/access/model_access.hpp"
#include "features/access/proxy_status.hpp"
#include "features/keyring/secret_service.hpp"

namespace ondrel {

namespace {

using Change = std::function<std::expected<void, std::string>(ModelAccessStore&)>;

// Read, change, save and build the overview, all under the store's lock.
std::expected<Json, std::string> change_store(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                              const OverviewSources& src, const Change& change) {
  if (data_dir.empty()) return std::unexpected(std::string(kDataFolderNotReady));
  auto lock = TRY(ModelAccessLock::take());
  const auto path = model_access_path(data_dir);
  ModelAccessStore store = read_model_access(path);
  TRY(change(store));
  TRY(save_model_access(path, store));
  return build_access_overview(store, keys, src);
}

Json session_json(const SessionAccess& s) {
  return Json{{"agent", s.agent}, {"provider", s.provider}, {"via_proxy", s.via_proxy}, {"notes", s.notes}};
}

}  // namespace

OverviewSources live_overview_sources() {
  return {
      [] {
        auto s = proxy_status();
        return s.ready ? std::optional<uint16_t>(s.port) : std::nullopt;
      },
      []() -> std::map<std::string, std::string> {
        auto env = login_shell_env();
        return env ? *env : std::map<std::string, std::string>{};
      },
      home_dir_or_root(),
  };
}

Json build_access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys, const OverviewSources& src) {
  Json providers = Json::array();
  for (const auto& p : provider_table())
    providers.push_back({{"id", p.id},
                         {"name", p.name},
                         {"has_key", std::find(store.keys.begin(), store.keys.end(), p.id) != store.keys.end()},
                         {"via_proxy", p.proxy_path.has_value()}});
  Json map = Json::object();
  for (const auto& [agent, provider] : store.map) map[agent] = provider;
  std::vector<std::string> agents = access_agent_ids();
  std::sort(agents.begin(), agents.end());
  Json fits = Json::object();
  for (const auto& agent : agents) fits[agent] = provider_fits(agent);

  Json out = Json::object();
  out["providers"] = std::move(providers);
  out["map"] = std::move(map);
  out["helpers"] = store.helpers;
  out["custom_base"] = store.custom_base;
  out["fits"] = std::move(fits);
  out["keychain"] = keys.available();
  out["vault"] = "keyring";
  out["vault_missing"] = std::string(keyring::kNoKeyring);
  auto port = src.proxy_port ? src.proxy_port() : std::nullopt;
  out["proxy_port"] = port ? Json(*port) : Json(nullptr);
  Json sessions = Json::object();
  for (const auto& [id, access] : session_access_snapshot()) sessions[id] = session_json(access);
  out["sessions"] = std::move(sessions);
  const auto env = src.shell_env ? src.shell_env() : std::map<std::string, std::string>{};
  std::set<std::string> names;
  for (auto& name : managed_variable_names())
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) names.insert(std::move(name));
  out["shell_vars"] = std::vector<std::string>(names.begin(), names.end());
  out["claude_settings"] = claude_settings_overrides(src.home / ".claude" / "settings.json");
  return out;
}

Json access_state(const std::filesystem::path& data_dir, const ProviderKeyStore& keys, const OverviewSources& src) {
  return build_access_overview(load_model_access(data_dir), keys, src);
}

std::expected<Json, std::string> access_map(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                            const OverviewSources& src, std::string_view agent,
                                            std::string_view provider) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    if (!known_agent(agent)) return std::unexpected("Unknown agent: " + std::string(agent));
    if (provider.empty()) {
      s.map.erase(std::string(agent));
      std::erase(s.helpers, agent);
      return {};
    }
    auto fits = provider_fits(agent);
    if (std::find(fits.begin(), fits.end(), provider) == fits.end())
      return std::unexpected("This agent can't use that provider's key.");
    if (std::find(s.keys.begin(), s.keys.end(), provider) == s.keys.end())
      return std::unexpected("Add that provider's key first.");
    s.map[std::string(agent)] = std::string(provider);
    return {};
  });
}

std::expected<Json, std::string> access_helpers(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view agent, bool on) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    if (on && !s.map.contains(std::string(agent))) return std::unexpected("Choose a key for this agent first.");
    std::erase(s.helpers, agent);
    if (on) s.helpers.emplace_back(agent);
    return {};
  });
}

std::expected<Json, std::string> access_set_base(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                 const OverviewSources& src, std::string_view url) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    if (text::trim(url).empty()) {
      s.custom_base.clear();
      return {};
    }
    auto checked = TRY(check_custom_base(url));
    s.custom_base = checked;
    return {};
  });
}

namespace {

template <class Op>
std::expected<Json, std::string> key_change(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                            const OverviewSources& src, Op op) {
  if (data_dir.empty()) return std::unexpected(std::string(kDataFolderNotReady));
  auto lock = TRY(ModelAccessLock::take());
  auto store = TRY(op(model_access_path(data_dir)));
  return build_access_overview(store, keys, src);
}

}  // namespace

std::expected<Json, std::string> access_set_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view provider,
                                                std::string_view key) {
  return key_change(data_dir, keys, src,
                    [&](const std::filesystem::path& path) { return set_provider_key(keys, path, provider, key); });
}

std::expected<Json, std::string> access_remove_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                   const OverviewSources& src, std::string_view provider) {
  return key_change(data_dir, keys, src,
                    [&](const std::filesystem::path& path) { return remove_provider_key(keys, path, provider); });
}

}  // namespace ondrel
