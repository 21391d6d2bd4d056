// The hosts registry as the interface sends it (`remote_hosts_save`) and the
// project copies kept in step with a host (`host_sync_tick`). Read only here;
// the registry's file and its normalisation belong to the host registry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

// What happens to a Claude session on a host whose model proxy cannot be
// verified.
enum class NoProxy { mark, refuse };

template <>
struct CaseTexts<NoProxy> {
  static constexpr std::array<std::string_view, 2> texts{"mark", "refuse"};
};

// The default folders of this computer's pool for agent sessions.
std::vector<std::string> default_mac_pool_folders();

struct Host {
  std::string alias;
  std::string label;
  NoProxy no_proxy = NoProxy::mark;

  static constexpr std::string_view record_name = "Host";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("alias", &Host::alias), field("label", &Host::label),
                      field("no_proxy", &Host::no_proxy)};
  }
};

struct MacAgents {
  bool on = false;
  uint8_t slots = 4;
  std::vector<std::string> folders = default_mac_pool_folders();

  static constexpr std::string_view record_name = "MacAgents";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("on", &MacAgents::on), field("slots", &MacAgents::slots),
                      field("folders", &MacAgents::folders)};
  }
};

// The hosts registry (its JSON name is `Registry`, like the role registry).
struct HostRegistry {
  std::vector<Host> hosts;
  std::string default_host;  // key "default": a host alias or "local"
  bool queen_remote = true;
  MacAgents mac_agents;

  static constexpr std::string_view record_name = "Registry";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("hosts", &HostRegistry::hosts), required("default", &HostRegistry::default_host),
                      field("queen_remote", &HostRegistry::queen_remote),
                      field("mac_agents", &HostRegistry::mac_agents)};
  }
};

// A project's copy on a host that is kept at one commit with this computer.
struct Target {
  std::string alias;
  std::string label;
  std::string root;
  std::string remote_root;

  static constexpr std::string_view record_name = "Target";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("alias", &Target::alias), required("label", &Target::label),
                      required("root", &Target::root), required("remote_root", &Target::remote_root)};
  }
};

// Every alias of a registry about to be saved, and of targets about to be
// synchronised, must be a valid alias; "invalid host" otherwise.
std::expected<void, std::string> check_host_registry(const HostRegistry& registry);
std::expected<void, std::string> check_sync_targets(const std::vector<Target>& targets);

}  // namespace ondrel
