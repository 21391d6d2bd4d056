// The Host aliases the person's ssh client configuration declares, with the
// host name and user that apply to each, read from ~/.ssh/config and the
// files it includes. It only reads files: it never runs ssh. Files that
// cannot be used are listed instead of failing the whole read, and every
// file, the number of files and the include depth are bounded, so a looping
// or huge include set costs little.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct SshHost {
  std::string alias;
  std::optional<std::string> hostname;
  std::optional<std::string> user;

  static constexpr std::string_view record_name = "SshHost";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("alias", &SshHost::alias), field("hostname", &SshHost::hostname, Omit::when_none),
                      field("user", &SshHost::user, Omit::when_none)};
  }
};

struct SshHosts {
  std::vector<SshHost> hosts;
  std::vector<std::string> skipped;  // "<path> (<reason>)"
  Json to_json() const;

  static constexpr std::string_view record_name = "SshHosts";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("hosts", &SshHosts::hosts), required("skipped", &SshHosts::skipped)};
  }
};

// <home>/.ssh/config and its includes; a missing main file is silent.
SshHosts machine_ssh_hosts(const std::string& home);
// The same reader starting from another main file.
SshHosts read_ssh_config_hosts(const std::string& main_file, const std::string& home);

// ssh's pattern match for one path component: "*", "?" and "[...]" sets
// ("!" or "^" negates, "a-z" ranges); letter case counts.
bool ssh_glob_match(std::string_view pattern, std::string_view name);

}  // namespace ondrel
