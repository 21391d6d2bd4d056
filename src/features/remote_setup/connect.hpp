// The connection test of host set-up: one non-interactive OpenSSH login with
// debug output, never a prompt, and one sentence that says what happened and
// why, with the facts the next step needs (this computer's keys, the keys
// ssh offered, the login methods the server allows, the effective settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/remote_setup/ssh_settings.hpp"
#include "features/remote_setup/target.hpp"
#include "records/record.hpp"

namespace ondrel {

struct Diagnosis {
  std::string kind;  // ok, hostkey_changed, hostkey_unknown, dns, refused, timeout,
                     // two_factor, password_only, no_key, key_refused, other, input
  std::string say;
  std::vector<std::string> offered;
  std::vector<std::string> methods;
  std::string detail;
  Json to_json() const;

  static constexpr std::string_view record_name = "Diagnosis";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("kind", &Diagnosis::kind), required("say", &Diagnosis::say),
                      required("offered", &Diagnosis::offered), required("methods", &Diagnosis::methods),
                      required("detail", &Diagnosis::detail)};
  }
};

struct ConnectResult {
  std::optional<SetupTarget> target;
  SshResolved resolved;
  Diagnosis diagnosis;
  std::vector<std::string> keys;
  uint32_t agent_keys = 0;
  uint64_t ms = 0;
  Json to_json() const;

  static constexpr std::string_view record_name = "ConnectResult";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using C = ConnectResult;
    return std::tuple{required("target", &C::target),         required("resolved", &C::resolved),
                      required("diagnosis", &C::diagnosis),   required("keys", &C::keys),
                      required("agent_keys", &C::agent_keys), required("ms", &C::ms)};
  }
};

// What ssh printed, read into offered keys, methods and the detail lines.
struct SshDebugReading {
  std::vector<std::string> offered;
  std::vector<std::string> methods;
  std::string detail;  // the last six lines that are neither debug1 nor blank
};
SshDebugReading read_ssh_debug(std::string_view text);

// The kind and sentence for ssh's output; `exited_ok` when ssh ended by
// itself with code 0.
std::pair<std::string, std::string> classify_connection(bool exited_ok, std::string_view text,
                                                        const SshDebugReading& reading, const std::string& host);

// Key files of this computer that ssh could use, without repeats: the
// resolved identity files, then the usual names in ~/.ssh, each kept when
// it and its ".pub" are regular files.
std::vector<std::string> usable_key_files(const std::vector<std::string>& identity_files);

// How many keys the running SSH agent holds (0 when none answers in 10 s).
uint32_t agent_key_count();

// The whole test for what the person typed; ssh gives up on a host that does
// not answer after `connect_limit`.
ConnectResult run_connection_test(std::string_view typed, std::chrono::seconds connect_limit = std::chrono::seconds(8));

}  // namespace ondrel
