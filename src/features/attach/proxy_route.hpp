// Whether a Claude session's model calls go through the companion tool's
// model proxy, set only through ANTHROPIC_BASE_URL and
// ANTHROPIC_CUSTOM_HEADERS, with the note that tells the person why. Whether
// a proxy answers is decided elsewhere and handed in; nothing here probes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/attach/attach_types.hpp"
#include "features/attach/session_identity.hpp"

namespace ondrel {

struct ProxyCheck {
  std::string reason;  // why none is verified
  bool verified = false;
  uint16_t port = 0;
  bool retry = false;
};

struct ModelAccess {
  std::string label;  // "Anthropic", "Ondrel balance" ...
  std::vector<std::string> unverified;
  bool via_proxy = false;
};

struct ProxyRoute {
  EnvPairs env;
  AttachPart note;
  bool routed = false;
};

inline constexpr const char* kDefaultSessionHeader = "x-ondrel-session-id";

// The port of an http loopback address with a port ("http://127.0.0.1:",
// "http://localhost:" or "http://[::1]:"), else none.
std::optional<uint16_t> local_proxy_port(std::string_view url);

// For Claude Code started in a terminal.
ProxyRoute decide_proxy_route(const ProxyCheck& check, const std::optional<std::string>& session_header,
                              const std::optional<std::string>& settings_base_url, bool settings_custom_headers,
                              std::string_view session_id, std::string_view role, std::string_view place);

struct ModelAccessRouteInput {
  std::optional<ModelAccess> access;
  bool verified = false;
  uint16_t port = 0;
  std::optional<std::string> base_url;     // the settings' or the login environment's, trimmed
  std::optional<std::string> own_headers;  // the login environment's ANTHROPIC_CUSTOM_HEADERS
  std::string header_name = kDefaultSessionHeader;
  std::string session_id;
};

// The proxy step of a session started through the person's model access.
ProxyRoute route_with_model_access(const ModelAccessRouteInput& in);

}  // namespace ondrel
