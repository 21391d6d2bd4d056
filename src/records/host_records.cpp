/*
 * Supplies the default folder list and two checks that stop at the first alias is_valid_host_name
 * refuses; an empty list passes.
 */
#include "records/host_records.hpp"

#include "base/places.hpp"

namespace ondrel {

std::vector<std::string> default_mac_pool_folders() { return {"~/build/mac-lanes"}; }

// Looks at the aliases in `hosts` alone; default_host, which may also be "local", is not tested.
std::expected<void, std::string> check_host_registry(const HostRegistry& registry) {
  for (const auto& host : registry.hosts)
    if (!is_valid_host_name(host.alias)) return std::unexpected(std::string("invalid host"));
  return {};
}

std::expected<void, std::string> check_sync_targets(const std::vector<Target>& targets) {
  for (const auto& target : targets)
    if (!is_valid_host_name(target.alias)) return std::unexpected(std::string("invalid host"));
  return {};
}

}  // namespace ondrel
