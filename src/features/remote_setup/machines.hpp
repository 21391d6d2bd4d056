// Computers worth adding, gathered without contacting any of them: the
// aliases of the person's ssh configuration and the peers the local
// Tailscale client knows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

struct TailscalePeer {
  std::string name;
  std::optional<std::string> dns, ip, os;
  bool online = false;
};

struct TailscaleStatus {
  std::string state;  // "absent", "error", "stopped" or "ok"
  std::vector<TailscalePeer> peers;
  std::optional<std::string> note;
  Json to_json() const;
};

// The status from what "tailscale status --json" printed.
TailscaleStatus read_tailscale_status(std::string_view printed);

// The first "<entry>/tailscale" that is a regular file, for the absolute
// entries of a PATH value (relative ones are not searched), else the macOS
// application's program; none when neither exists.
std::optional<std::string> find_tailscale(std::string_view path);

// Runs "<program> status --json", killed after `limit`.
TailscaleStatus ask_tailscale(const std::string& program, std::chrono::milliseconds limit = std::chrono::seconds(3));

// {"ssh": SshHosts of $HOME, "tailscale": TailscaleStatus}.
Json machine_suggestions();

}  // namespace ondrel
