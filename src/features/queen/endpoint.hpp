// The application's MCP server "cloud" on the loopback paths "/mcp/<hook
// token>" (Orchestrator conversations) and "/agent/<agent token>" (workers, the
// Lead and outside agents): JSON-RPC over HTTP POST, one message or batch a
// request, with ping, initialize, tools/list and tools/call. Admitted tool
// calls are carried out by the page, through the event "queen-tool".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/caller/identify.hpp"
#include "features/queen/refusal_log.hpp"

namespace ondrel {

class AppHandle;

struct McpEndpointOptions {
  CallerProbe probe;
  // Checks of the Orchestrator's own usage before her calls run; empty lets every
  // call go on.
  std::function<std::optional<std::string>(std::string_view session, std::string_view tool, const Json& args)>
      queen_check;
  // A note on landing overlaps, added to an answer; empty adds none.
  std::function<std::optional<std::string>(std::string_view tool, const Json& args)> overlap_note;
  // Carries out "cloud_request_secret" on the serving thread; empty leaves
  // it to the page like any other tool.
  std::function<std::expected<std::string, std::string>(const Json& args, const CallerRecord& caller)> request_secret;
  std::chrono::milliseconds tool_wait{std::chrono::seconds(600)};
  // Tool calls waiting for the page at once, overall and per caller; more
  // are answered with a tool error.
  size_t max_waiting = 256;
  size_t max_waiting_per_caller = 32;
};

inline constexpr size_t kMcpMaxBody = 4 * 1024 * 1024;
// A batch holds at most this many messages (a larger one is refused whole),
// and its answer grows to about this size: the messages after that are
// answered with an error and not carried out.
inline constexpr size_t kMcpMaxBatch = 100;
inline constexpr size_t kMcpMaxBatchAnswer = 8 * 1024 * 1024;

// The per-message context: who called, and what the request named.
struct McpCallContext {
  CallerVerdict verdict;
  std::string named_session;  // X-WS-Session as received
  // Places among the caller's waiting calls that a batch took for its tool
  // calls before they ran; each call uses one (none: a call takes its own).
  size_t* batch_places = nullptr;
};

// One JSON-RPC message; nothing for a notification or a value that is no
// object.
std::optional<Json> queen_mcp_handle(AppHandle& app, const Json& message, const McpCallContext& ctx,
                                     const McpEndpointOptions& options);

// Serves one request on the calling thread and answers it exactly once.
void queen_mcp_http(AppHandle& app, ExchangePtr exchange, bool agent_endpoint, const McpEndpointOptions& options);

// Helpers of the answers' fixed forms.
Json rpc_result(const Json& id, Json result);
Json rpc_error(const Json& id, int code, std::string_view message);
Json tool_error_result(const Json& id, std::string_view message);

}  // namespace ondrel
