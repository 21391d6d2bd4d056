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
#include "features/remote/ssh_config_hosts.hpp"
#include "records/record.hpp"

namespace ondrel {

struct TailscalePeer {
  std::string name;
  std::optional<std::string> dns, ip, os;
  bool online = false;

  static constexpr std::string_view record_name = "TailscalePeer";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    using P = TailscalePeer;
    return std::tuple{required("name", &P::name), field("dns", &P::dns, Omit::when_none),
                      field("ip", &P::ip, Omit::when_none), field("os", &P::os, Omit::when_none),
                      required("online", &P::online)};
  }
};

struct TailscaleStatus {
  std::string state;  // "absent", "error", "stopped" or "ok"
  std::vector<TailscalePeer> peers;
  std::optional<std::string> note;
  Json to_json() const;

  static constexpr std::string_view record_name = "TailscaleStatus";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &TailscaleStatus::state), required("peers", &TailscaleStatus::peers),
                      field("note", &TailscaleStatus::note, Omit::when_none)};
  }
};

// Whether `a` is listed before `b`: online peers first, then by name with
// only A to Z lower-cased, byte by byte.
bool tailscale_peer_order(const TailscalePeer& a, const TailscalePeer& b);

// The status from what "tailscale status --json" printed.
TailscaleStatus read_tailscale_status(std::string_view printed);

// The first "<entry>/tailscale" that is a regular file, for the absolute
// entries of a PATH value (relative ones are not searched), else the macOS
// application's program; none when neither exists.
std::optional<std::string> find_tailscale(std::string_view path);

// Runs "<program> status --json", killed after `limit`.
TailscaleStatus ask_tailscale(const std::string& program, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The computers the set-up offers: the ssh configuration's hosts of $HOME
// and the tailnet's machines.
struct MachineSuggestions {
  SshHosts ssh;
  TailscaleStatus tailscale;

  static constexpr std::string_view record_name = "MachineSuggestions";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("ssh", &MachineSuggestions::ssh), required("tailscale", &MachineSuggestions::tailscale)};
  }
};
MachineSuggestions machine_suggestions();

}  // namespace ondrel
