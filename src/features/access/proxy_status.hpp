// The companion tool's local model proxy: on which port it listens, whether
// what answers there really is the companion's proxy (its health answer,
// the one listening process, and that process's program being our `ondrel`),
// and starting it before a session uses it, with a minute's pause after a
// failed start. Nothing here reports an error: every obstacle is "not
// ready" and agents then go to their provider directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace ondrel {

struct ProxyStatus {
  bool ready = false;
  uint16_t port = 0;
};

inline constexpr uint16_t kDefaultProxyPort = 4444;

// Standard output of a command that exits 0 within the limit; none for a
// start failure, another end or a child past its limit (which is killed).
std::optional<std::string> run_bounded(const process::Command& cmd, std::chrono::seconds limit);

// The first "Port:" line's value of "ondrel proxy status" output, else 4444.
uint16_t parse_proxy_port(std::string_view status_output);
uint16_t read_proxy_port();

// The body of a raw answer whose status line's second word is "200",
// else none.
std::optional<std::string> health_body_of(std::string_view answer);
std::optional<std::string> check_proxy_health(uint16_t port);

// The process ids of lsof's "-t" lines (unsigned 32-bit numbers; other
// lines are passed over).
std::vector<uint32_t> listener_pids_of(std::string_view lsof_output);
// The processes lsof lists as listening on the port; none when lsof is
// missing, fails or runs past 3 seconds.
std::vector<uint32_t> listening_pids(uint16_t port);

// The proxy's process id from its health body ("service" "ondrel-proxy"),
// else none.
std::optional<uint32_t> proxy_pid_of(std::string_view body);

// Fresh for 20 seconds; never starts anything.
ProxyStatus proxy_status();
// Starts the proxy when it is not ready and no start failed in the last
// minute.
ProxyStatus ensure_proxy();
void clear_proxy_start_backoff();
// Drops the kept status (for tests, which start and stop proxies within
// the 20 seconds a status is kept).
void forget_proxy_status();

}  // namespace ondrel
