// Deciding who sent a request to the loopback MCP endpoints: an Orchestrator
// conversation or a worker by its token and process, an agent the
// application did not start, or the holder of the Lead token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "features/caller/caller_registry.hpp"

namespace ondrel {

struct CallerRequest {
  std::string session_header;  // X-WS-Session
  std::string token;           // Mcp-Session-Id
  std::string proof;           // X-WS-Proof
  std::string body;
  std::string lead;  // X-Cloud-Lead
  bool queen_endpoint = false;
  bool initialize = false;
  bool tools_call = false;
};

// What the decision asks of the rest of the application. Each member may
// be empty; an empty one finds nothing.
struct CallerProbe {
  // The process of the session's live terminal or agent.
  std::function<std::optional<uint32_t>(std::string_view session)> session_process;
  // The host whose SSH channel this local process is.
  std::function<std::optional<std::string>(uint32_t pid)> host_of_channel_process;
  // The SHA-256 hex of the Lead token the person issued.
  std::function<std::optional<std::string>()> lead_token_hash;
  // Which process on the host holds the socket named after a call's proof,
  // and the pane of the session it runs in.
  HostProofCheck check_proof_on_host;
  // The parent of a process (tests give their own tree).
  std::function<std::optional<uint32_t>(uint32_t pid)> parent_pid;
};

struct CallerIdentity {
  std::string session;  // empty for "external" and "lead"
  CallerKind kind = CallerKind::external;
  std::optional<uint32_t> pid;
  std::string pid_source = "socket";  // or "host"
  std::optional<std::string> token;   // only in the answer to an initialize
};

struct CallerRefusal {
  std::string message;
  std::string process_text;
  std::optional<std::string> session;
  std::optional<CallerKind> kind;
  // The token is gone: the client opens a new connection and initializes.
  bool start_again = false;
};

using CallerVerdict = std::variant<CallerIdentity, CallerRefusal>;

// The Lead token's kind prefix: every Lead token the person issues starts
// with it (11 characters, the last a hyphen).
inline constexpr std::string_view kLeadTokenPrefix = "cloud-lead-";

// The parent process id from /proc/<pid>/stat.
std::optional<uint32_t> proc_parent_pid(uint32_t pid);

// True when `pid` is `target` or one of its ancestors is, looking at most
// 64 processes up.
bool is_process_or_descendant(uint32_t pid, uint32_t target, const CallerProbe& probe);

CallerVerdict identify_caller(const CallerRequest& request, std::optional<uint32_t> peer, const CallerProbe& probe,
                              CallerRegistry& registry = caller_registry());

}  // namespace ondrel
