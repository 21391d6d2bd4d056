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
#include "records/record.hpp"

namespace ondrel {

// What the overview needs of the world besides the store; tests fill it in.
struct OverviewSources {
  std::function<std::optional<uint16_t>()> proxy_port;            // ready proxy's port
  std::function<std::map<std::string, std::string>()> shell_env;  // the login environment
  std::filesystem::path home;                                     // for .claude/settings.json
};
OverviewSources live_overview_sources();

struct ProviderView {
  std::string id;
  std::string name;
  bool has_key = false;
  bool via_proxy = false;

  static constexpr std::string_view record_name = "ProviderView";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using P = ProviderView;
    return std::tuple{required("id", &P::id), required("name", &P::name), required("has_key", &P::has_key),
                      required("via_proxy", &P::via_proxy)};
  }
};

struct SessionAccessView {
  std::string agent;
  std::string provider;
  bool via_proxy = false;
  std::vector<std::string> notes;

  static constexpr std::string_view record_name = "SessionAccessView";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using S = SessionAccessView;
    return std::tuple{required("agent", &S::agent), required("provider", &S::provider),
                      required("via_proxy", &S::via_proxy), required("notes", &S::notes)};
  }
};

// The providers with their keys, which key each agent uses and which it can
// use, the helper sessions, the custom base address, the keyring, the
// proxy's port, the sessions' access, and the variables of the login shell
// and Claude's settings that would override a key.
struct AccessOverview {
  std::vector<ProviderView> providers;
  std::map<std::string, std::string> map;
  std::vector<std::string> helpers;
  std::string custom_base;
  std::map<std::string, std::vector<std::string>> fits;
  bool keychain = false;
  std::string vault = "keyring";
  std::string vault_missing;
  std::optional<uint16_t> proxy_port;
  std::map<std::string, SessionAccessView> sessions;
  std::vector<std::string> shell_vars;
  std::vector<std::string> claude_settings;

  static constexpr std::string_view record_name = "AccessOverview";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields() {
    using A = AccessOverview;
    return std::tuple{required("providers", &A::providers),
                      required("map", &A::map),
                      required("helpers", &A::helpers),
                      required("custom_base", &A::custom_base),
                      required("fits", &A::fits),
                      required("keychain", &A::keychain),
                      required("vault", &A::vault),
                      required("vault_missing", &A::vault_missing),
                      required("proxy_port", &A::proxy_port),
                      required("sessions", &A::sessions),
                      required("shell_vars", &A::shell_vars),
                      required("claude_settings", &A::claude_settings)};
  }
};
using OverviewOr = std::expected<AccessOverview, std::string>;

AccessOverview access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys, const OverviewSources& src);
Json build_access_overview(const ModelAccessStore& store, const ProviderKeyStore& keys, const OverviewSources& src);

// The overview of the store as the file holds it (the empty store without a
// data folder). Never fails.
AccessOverview access_overview_of(const std::filesystem::path& data_dir, const ProviderKeyStore& keys,
                                  const OverviewSources& src);
Json access_state(const std::filesystem::path& data_dir, const ProviderKeyStore& keys, const OverviewSources& src);

// The changes, each answering the overview after it.
OverviewOr map_agent_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                         std::string_view agent, std::string_view provider);
OverviewOr set_helpers(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                       std::string_view agent, bool on);
OverviewOr set_custom_base(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                           std::string_view url);
OverviewOr set_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                   std::string_view provider, std::string_view key);
OverviewOr remove_key(const std::filesystem::path& data_dir, ProviderKeyStore& keys, const OverviewSources& src,
                      std::string_view provider);

// The same as JSON.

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
