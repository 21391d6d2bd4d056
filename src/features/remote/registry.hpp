// The host registry: the person's remote computers, the default place for
// new sessions, whether the Orchestrator runs there too, and this
// computer's pool for agent sessions; kept as remote-hosts.json.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/host_records.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr const char* kRegistryFile = "remote-hosts.json";

// No hosts, default "local", queen_remote false, the default pool.
HostRegistry default_host_registry();
MacAgents default_host_pool();

// Slots 1 to 12; folders trimmed, without trailing "/", absolute or "~/",
// at most 1024 bytes, each once, at most 16.
MacAgents normalize_host_pool(MacAgents pool);

// The registry as the file and the commands write it: "no_proxy" left out
// when "mark", "mac_agents" left out when it is the default pool.
struct WrittenHost {
  std::string alias;
  std::string label;
  std::optional<NoProxy> no_proxy;

  static constexpr std::string_view record_name = "Host";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("alias", &WrittenHost::alias), required("label", &WrittenHost::label),
                      field("no_proxy", &WrittenHost::no_proxy, Omit::when_none)};
  }
};
struct WrittenRegistry {
  std::vector<WrittenHost> hosts;
  std::string default_host;
  bool queen_remote = true;
  std::optional<MacAgents> mac_agents;

  static constexpr std::string_view record_name = "Registry";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("hosts", &WrittenRegistry::hosts), required("default", &WrittenRegistry::default_host),
                      required("queen_remote", &WrittenRegistry::queen_remote),
                      field("mac_agents", &WrittenRegistry::mac_agents, Omit::when_none)};
  }
};
WrittenRegistry written_registry(const HostRegistry& registry);
Json registry_json(const HostRegistry& registry);

// Reads remote-hosts.json of the folder; a missing file or one that breaks
// the reading rules gives the default registry. The pool is normalised.
HostRegistry load_remote_hosts(const std::filesystem::path& data_dir);

// Corrects the registry (valid, distinct aliases; labels trimmed to 60
// characters; the pool; a default that names a host or "local") and writes
// it whole over whatever file is there, a damaged one too. Saves are
// serialised.
std::expected<HostRegistry, std::string> save_remote_hosts(const std::filesystem::path& data_dir,
                                                           HostRegistry registry);

// The names of this computer's host candidates (for the home folder, or
// HOME) that are valid aliases.
std::vector<std::string> ssh_config_aliases(const std::filesystem::path& home);
std::vector<std::string> ssh_config_aliases();

}  // namespace ondrel
