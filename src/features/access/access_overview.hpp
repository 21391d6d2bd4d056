// The access overview every access command answers with, and the changes
// of the model-access store those commands make (each under the store's
// lock, each answering the overview built from the store as saved).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/provider_keys.hpp"

namespace ondrel {

// What the overview needs of the world besides the store; tests fill it in.
struct OverviewSources {
  std::function<std::optional<uint16_t>()> proxy_port;            // ready proxy's port
  std::function<std::map<std::string, std::string>()> shell_env;  // the login environment
  std::filesystem::path home;                                     // for .claude/settings.json
};
OverviewSources live_overview_sources();

Json build_access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys, const OverviewSources& src);

// The overview of the store as the file holds it (the empty store without a
// data folder). Never fails.
Json access_state(const std::filesystem::path& data_dir, const ProviderKeyStore& keys, const OverviewSources& src);

std::expected<Json, std::string> access_map(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                            const OverviewSources& src, std::string_view agent,
                                            std::string_view provider);
std::expected<Json, std::string> access_helpers(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view agent, bool on);
std::expected<Json, std::string> access_set_base(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                 const OverviewSources& src, std::string_view url);
std::expected<Json, std::string> access_set_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                const OverviewSources& src, std::string_view provider,
                                                std::string_view key);
std::expected<Json, std::string> access_remove_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys,
                                                   const OverviewSources& src, std::string_view provider);

}  // namespace ondrel
