// The host registry (remote-hosts.json in the data folder): the person's
// remote computers, the default place for new sessions and the host pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_read.hpp"

namespace ondrel {

class Dispatcher;

enum class NoProxy { Mark, Refuse };

struct Host {
  std::string alias;
  std::string label;
  NoProxy no_proxy = NoProxy::Mark;
};

struct HostPool {
  bool on = false;
  uint8_t slots = 4;
  std::vector<std::string> folders{"~/build/mac-lanes"};
  bool operator==(const HostPool&) const = default;
};

struct HostRegistry {
  std::vector<Host> hosts;
  std::string default_host = "local";
  bool queen_remote = false;
  HostPool mac_agents;
};

bool is_valid_alias(std::string_view s);

HostPool normalize_host_pool(HostPool pool);

// Never fails: a missing, unreadable or invalid file gives the default
// registry. The pool is normalised after reading.
HostRegistry load_remote_hosts(const std::filesystem::path& data_dir);

// The registry as JSON, with the file's keys, order and omissions.
Json host_registry_json(const HostRegistry& r);

// Host aliases named by Host lines of ~/.ssh/config that are valid aliases
// (patterns are not hosts).
std::vector<std::string> ssh_config_aliases(const std::filesystem::path& home);

void register_remote_hosts_commands(Dispatcher& d);

}  // namespace ondrel
