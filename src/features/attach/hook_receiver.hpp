// The hook receiver: the application's one HTTP server, on 127.0.0.1 port
// 47731 (else a free port). It serves the hook posts, permission requests
// and overlap checks of agent sessions, the MCP endpoints and the hosts'
// liveness probe "/cloud-ping"; every path but the probe carries a secret
// token, and any other target is answered 404. Another account's requests
// reach the probe only, whatever token they carry. When its listener fails
// it binds the same port again, for as long as it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "features/attach/hook_post.hpp"

namespace ondrel {

class AppHandle;
class LoopbackServer;

inline constexpr uint16_t kHookPort = 47731;

// The request targets the receiver serves besides the probe, each made once
// at start by plain concatenation.
struct HookRoutes {
  std::string queen_mcp, agent_mcp, permit, permit_host, overlap, overlap_host, hook, hook_host;

  static HookRoutes make(std::string_view hook_token, std::string_view agent_token, std::string_view host_hook_token);
};

enum class Route {
  cloud_ping,
  queen_mcp,
  agent_mcp,
  permit,
  permit_host,
  overlap,
  overlap_host,
  hook,
  hook_host,
  none
};

// The route whose target equals `target` byte for byte (tokens compared in
// constant time); a query, a trailing slash or another case match nothing.
Route match_route(const HookRoutes& routes, std::string_view target);

// The token of sessions on hosts: made on first use, then kept until the
// process ends.
const std::string& host_hook_token();
// What "/cloud-ping" answers: a fresh token made once per process, after
// "cloud-host:" when ONDREL_CLOUD_HOST (trimmed) is "1".
const std::string& ping_identity();

// Seconds to wait before binding again: 1 after a listener that served a
// request, else twice the last wait, at most 30.
std::chrono::seconds next_rebind_delay(std::chrono::seconds last, bool served_any);

class HookReceiver {
 public:
  struct Options {
    uint16_t port = kHookPort;
    // How the rebinding waits (tests shorten it).
    std::function<void(std::chrono::seconds)> sleep;
    // The MCP service of "/mcp/" (agent false) and "/agent/" (agent true),
    // called on a thread of its own per request; it answers the request.
    // Without one the routes answer that the service is not in this build.
    std::function<void(std::unique_ptr<class HttpExchange>, bool agent)> mcp;
    // The Orchestrator's permit hook of "/permit/", on a thread of its own
    // per request; without one the route leaves the decision to Claude Code.
    std::function<void(std::unique_ptr<class HttpExchange>)> permit;
    // The overlap check of "/overlap/" (host true for the hosts' route), on
    // a thread "overlap-check" per request; it answers the request. Without
    // one the route raises no objection to the edit.
    std::function<void(std::unique_ptr<class HttpExchange>, bool host)> overlap;
    // Whether a hook post, permit or overlap check may speak for the session
    // it names, on the serving thread; a refused one is answered as if no
    // service were there. Without one every request is taken as it names
    // itself (and no hook post keeps a turn point).
    HookSenderCheck hook_sender;
  };

  // Binds (the preferred port, else any free one), then serves on its own
  // thread "hook-receiver". The error is the system's text.
  static std::expected<std::shared_ptr<HookReceiver>, std::string> start(AppHandle& app, std::string_view agent_token,
                                                                         std::string hook_token, Options options);

  uint16_t port() const { return port_; }
  const std::string& hook_token() const { return hook_token_; }

  // Closes the current listener as a failure would; the receiver binds the
  // same port again.
  void drop_listener();
  // Ends the serving loop and waits for it (tests; the application's
  // receiver lives as long as the process).
  void stop();

 private:
  HookReceiver(AppHandle& app, HookRoutes routes, std::string hook_token, uint16_t port, Options options);
  void run(std::unique_ptr<LoopbackServer> server);
  void serve_one(std::unique_ptr<class HttpExchange> exchange);

  AppHandle& app_;
  const HookRoutes routes_;
  const std::string hook_token_;
  const uint16_t port_;
  Options options_;
  struct Current;
  std::shared_ptr<Current> current_;
};

}  // namespace ondrel
