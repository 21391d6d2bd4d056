// This computer's host candidates for the host list: the Host entries of the
// person's ~/.ssh/config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct HostCandidate {
  std::string name;
};

// The concrete names of the "Host" lines of an ssh configuration text (no
// patterns or negations), each once, in order.
std::vector<std::string> ssh_config_host_names(std::string_view config);

// Candidates from <home>/.ssh/config and the files it includes (the aliases
// of machine_ssh_hosts). Never fails.
std::vector<HostCandidate> machine_hosts(const std::string& home);

}  // namespace ondrel
