// The effective ssh settings of a name, as "ssh -G" reports them after every
// Host and Match block: set-up never parses ~/.ssh/config to learn where a
// name leads, it asks OpenSSH.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/remote_setup/target.hpp"
#include "records/record.hpp"

namespace ondrel {

struct SshResolved {
  std::string hostname;
  uint16_t port = 22;
  std::string user;
  std::vector<std::string> identity_files;
  bool forward_agent = false;
  bool in_config = false;
  Json to_json() const;

  static constexpr std::string_view record_name = "SshResolved";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using S = SshResolved;
    return std::tuple{required("hostname", &S::hostname),
                      required("port", &S::port),
                      required("user", &S::user),
                      required("identity_files", &S::identity_files),
                      required("forward_agent", &S::forward_agent),
                      required("in_config", &S::in_config)};
  }
};

// The standard output of "ssh -G" read into settings (in_config false).
SshResolved read_ssh_settings(std::string_view output);

// The ssh program with the configuration file the application was told to
// use (tests and private set-ups), so every OpenSSH question reads the same
// configuration as the connections themselves.
process::Command openssh_command(std::vector<std::string> args);

// "ssh -G" for a name (with "-p" first when a port is given); empty output
// when ssh cannot be started, the sentence saying why when it does not end
// within 10 seconds or prints more than is kept.
std::expected<std::string, std::string> ssh_dash_g(const std::string& dest, std::optional<uint16_t> port);

inline constexpr std::string_view kSshDashGUnfinished = "ssh -G did not finish within 10 s.";
inline constexpr std::string_view kSshDashGTooLong = "ssh -G printed more than the app reads.";

// The settings of a set-up target read from "ssh -G" output: the target's
// host stands in for an empty host name; in_config when no user was typed
// and the host is one of the Host aliases of the ssh configuration.
SshResolved target_settings(const SetupTarget& target, std::string_view dash_g_output);

// target_settings of the target's own "ssh -G"; kSshDashGUnfinished when
// that run was stopped at its limit or cut.
std::expected<SshResolved, std::string> ssh_config_check(const SetupTarget& target);

// The concrete Host aliases of the ssh configuration in use (the file the
// application was told to use, else ~/.ssh/config with its includes).
std::vector<std::string> configured_host_aliases();

}  // namespace ondrel
