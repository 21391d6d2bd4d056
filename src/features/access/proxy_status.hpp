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

// The body after "HTTP/x 200" in a raw answer, else none.
std::optional<std::string> health_body_of(std::string_view answer);
std::optional<std::string> check_proxy_health(uint16_t port);

// The proxy's process id from its health body ("service" "ondrel-proxy"),
// else none.
std::optional<uint32_t> proxy_pid_of(std::string_view body);

// Fresh for 20 seconds; never starts anything.
ProxyStatus proxy_status();
// Starts the proxy when it is not ready and no start failed in the last
// minute.
ProxyStatus ensure_proxy();
void clear_proxy_start_backoff();
// Drops the kept status, for a caller that just started or stopped the proxy.
void forget_proxy_status();

}  // namespace ondrel
