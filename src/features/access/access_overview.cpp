/*
 * Edits the model-access store and gathers the overview that shows its state together with the
 * keyring, proxy, sessions and environment. Mapping, helper and base-address edits go through
 * change_store, which hands a loaded store to a callback and saves it afterwards; key edits go
 * through key_change, whose operation gets the file's path and returns the resulting store. Both
 * keep ModelAccessLock until the overview is built. The access_ functions that return an expected
 * value wrap these edits and turn the overview into JSON, passing an error text on unchanged.
 */
#include "features/access/access_overview.hpp"

#include <algorithm>
#include <set>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/access/model_access.hpp"
#include "features/access/proxy_status.hpp"
#include "features/keyring/secret_service.hpp"

namespace ondrel {

namespace {

using Change = std::function<std::expected<void, std::string>(ModelAccessStore&)>;

// Read, change, save and build the overview, all under the store's lock.
OverviewOr change_store(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                        const Change& change) {
  // An empty path stands for a data folder that is not there yet; the change is refused before the
  // lock is taken or a file is touched.
  if (data_dir.empty()) return std::unexpected(std::string(kDataFolderNotReady));
  // Taken before the read: otherwise another holder could save between this read and the save
  // below, and its change would be overwritten.
  auto lock = TRY(ModelAccessLock::take());
  const auto path = model_access_path(data_dir);
  ModelAccessStore store = read_model_access(path);
  // A refused change returns here, before the save, so the file stays as it was and the edited
  // copy is dropped.
  TRY(change(store));
  TRY(save_model_access(path, store));
  return access_overview(store, keys, src);
}

std::expected<Json, std::string> as_json(OverviewOr overview) { return write_record(TRY(std::move(overview))); }

}  // namespace

// The two functions are run when an overview is built, so the port and the environment are read
// afresh by each build, while the home folder is fixed by this call.
OverviewSources live_overview_sources() {
  return {
      [] {
        auto s = proxy_status();
        return s.ready ? std::optional<uint16_t>(s.port) : std::nullopt;
      },
      []() -> std::map<std::string, std::string> {
        // Without a login environment the map is empty, and the overview then lists no shell
        // variables.
        auto env = login_shell_env();
        return env ? *env : std::map<std::string, std::string>{};
      },
      claude_note_home(),
  };
}

// Takes the store as given and neither locks nor saves it, so a caller that has just changed the
// store can pass its own copy while still holding the lock.
AccessOverview access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys,
                               const OverviewSources& src) {
  AccessOverview out;
  // The last field tests whether a proxy path is present, not whether it has text: Anthropic's
  // path is the empty string and still counts as reachable through the proxy.
  for (const auto& p : provider_table())
    out.providers.push_back({p.id, p.name, std::find(store.keys.begin(), store.keys.end(), p.id) != store.keys.end(),
                             p.proxy_path.has_value()});
  out.map = store.map;
  for (const auto& agent : access_agent_ids()) out.fits[agent] = provider_fits(agent);
  out.helpers = store.helpers;
  out.custom_base = store.custom_base;
  out.keychain = keys.available();
  // Filled in whatever available() answered; keychain is the field that tells the two cases apart.
  out.vault_missing = std::string(keyring::kNoKeyring);
  // Either source function may be left unset; calling an empty std::function would throw, so unset
  // means no port here and no variables below.
  out.proxy_port = src.proxy_port ? src.proxy_port() : std::nullopt;
  // The snapshot is a copy, so the session cache is not locked while this loop runs.
  for (const auto& [id, access] : session_access_snapshot())
    out.sessions[id] = {access.agent, access.provider, access.via_proxy, access.notes};
  const auto env = src.shell_env ? src.shell_env() : std::map<std::string, std::string>{};
  // Several agents share a variable, such as OPENAI_API_KEY for codex, opencode and qwen; the set
  // lists it once and puts the names in sorted order.
  std::set<std::string> names;
  for (auto& name : managed_variable_names())
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) names.insert(std::move(name));
  out.shell_vars.assign(names.begin(), names.end());
  out.claude_settings = claude_settings_overrides(src.home / ".claude" / "settings.json");
  return out;
}

Json build_access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys, const OverviewSources& src) {
  return write_record(access_overview(store, keys, src));
}

// Unlike the edits, this takes no ModelAccessLock of its own.
AccessOverview access_overview_of(const std::filesystem::path& data_dir, const ProviderKeyStore& keys,
                                  const OverviewSources& src) {
  return access_overview(load_model_access(data_dir), keys, src);
}

Json access_state(const std::filesystem::path& data_dir, const ProviderKeyStore& keys, const OverviewSources& src) {
  return write_record(access_overview_of(data_dir, keys, src));
}

OverviewOr map_agent_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                         std::string_view agent, std::string_view provider) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    if (!known_agent(agent)) return std::unexpected("Unknown agent: " + std::string(agent));
    // An empty provider removes the mapping. The helper entry goes with it, because set_helpers
    // accepts an agent only while it has a mapping.
    if (provider.empty()) {
      s.map.erase(std::string(agent));
      std::erase(s.helpers, agent);
      return {};
    }
    // Two separate conditions must hold: the agent can use this kind of provider, and a key for it
    // is on record. Claude fits only "anthropic", so "openai" is refused for it even when an
    // OpenAI key exists.
    auto fits = provider_fits(agent);
    if (std::find(fits.begin(), fits.end(), provider) == fits.end())
      return std::unexpected("This agent can't use that provider's key.");
    if (std::find(s.keys.begin(), s.keys.end(), provider) == s.keys.end())
      return std::unexpected("Add that provider's key first.");
    s.map[std::string(agent)] = std::string(provider);
    return {};
  });
}

OverviewOr set_helpers(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                       std::string_view agent, bool on) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    // Only switching on needs a mapping; switching off succeeds for any agent, listed or not.
    if (on && !s.map.contains(std::string(agent))) return std::unexpected("Choose a key for this agent first.");
    // Erased before adding, so switching on twice leaves one entry and not two.
    std::erase(s.helpers, agent);
    if (on) s.helpers.emplace_back(agent);
    return {};
  });
}

OverviewOr set_custom_base(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                           std::string_view url) {
  return change_store(data_dir, keys, src, [&](ModelAccessStore& s) -> std::expected<void, std::string> {
    // A blank address is a request to clear the setting, so it skips the check that a real address
    // has to pass.
    if (text::trim(url).empty()) {
      s.custom_base.clear();
      return {};
    }
    auto checked = TRY(check_custom_base(url));
    // What is stored is the value the check returned, not the argument as typed.
    s.custom_base = checked;
    return {};
  });
}

namespace {

// The operation receives the path instead of a loaded store, and the overview is built from the
// store it returns. If it fails, its error is returned and no overview is built.
template <class Op>
OverviewOr key_change(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                      Op op) {
  if (data_dir.empty()) return std::unexpected(std::string(kDataFolderNotReady));
  auto lock = TRY(ModelAccessLock::take());
  auto store = TRY(op(model_access_path(data_dir)));
  return access_overview(store, keys, src);
}

}  // namespace

// The callback holds references to the arguments, which is sound because key_change runs it before
// returning and does not keep it.
OverviewOr set_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                   std::string_view provider, std::string_view key) {
  return key_change(data_dir, keys, src,
                    [&](const std::filesystem::path& path) { return set_provider_key(keys, path, provider, key); });
}

OverviewOr remove_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                      std::string_view provider) {
  return key_change(data_dir, keys, src,
                    [&](const std::filesystem::path& path) { return remove_provider_key(keys, path, provider); });
}

std::expected<Json, std::string> access_map(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                            const OverviewSources& src, std::string_view agent,
                                            std::string_view provider) {
  return as_json(map_agent_key(data_dir, keys, src, agent, provider));
}

std::expected<Json, std::string> access_helpers(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view agent, bool on) {
  return as_json(set_helpers(data_dir, keys, src, agent, on));
}

std::expected<Json, std::string> access_set_base(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                 const OverviewSources& src, std::string_view url) {
  return as_json(set_custom_base(data_dir, keys, src, url));
}

std::expected<Json, std::string> access_set_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view provider,
                                                std::string_view key) {
  return as_json(set_key(data_dir, keys, src, provider, key));
}

std::expected<Json, std::string> access_remove_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                   const OverviewSources& src, std::string_view provider) {
  return as_json(remove_key(data_dir, keys, src, provider));
}

}  // namespace ondrel
