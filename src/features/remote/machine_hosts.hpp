// This computer's host candidates for the host list: the Host entries of the
// person's ~/.ssh/config.
#pragma once

#include <string>
#include <vector>

namespace ondrel {

struct HostCandidate {
  std::string name;
};

// Candidates from <home>/.ssh/config and the files it includes (the aliases
// of machine_ssh_hosts). Never fails.
std::vector<HostCandidate> machine_hosts(const std::string& home);

}  // namespace ondrel
