#include "features/remote/machine_hosts.hpp"

#include "features/remote/ssh_config_hosts.hpp"

namespace ondrel {

std::vector<HostCandidate> machine_hosts(const std::string& home) {
  std::vector<HostCandidate> out;
  for (auto& host : machine_ssh_hosts(home).hosts) out.push_back({std::move(host.alias)});
  return out;
}

}  // namespace ondrel
