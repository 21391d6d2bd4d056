// The agent's own requests: permission prompts and questions wait for the
// person as pending requests (answered by `respond_to_request`, or as
// cancelled by cancel and stop); file reads and writes and terminals go to
// the companion tool as client calls. Each request gets exactly one answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/acp/acp_session.hpp"

namespace ondrel::acp {

// Runs on a thread of its own for each request of the agent.
void handle_agent_request(const SessionPtr& session, Json rpc_id, std::string method, Json params);

// The person's answer to "perm-…" or "ask-…"; "This question was already
// answered." when nothing waits under that id.
std::expected<void, std::string> respond_to_request(AcpSession& session, const std::string& request_id,
                                                    const std::string& option_id);

// A text id keeps its ASCII letters, digits, "-" and "_" (at most 40);
// any other id is its compact JSON text.
std::string request_id_text(const Json& id);
// The "optionId" of the first option of this kind (none when that option
// has no text id).
std::optional<std::string> option_id_of_kind(const Json& options, const std::string& kind);
// Keeps a pending request; one already under the key is answered as
// cancelled, so no agent request is left without an answer.
void insert_pending_request(AcpSession& session, const std::string& key, PendingAgentRequest request);
// The cancelled answer of a pending request of this kind.
Json cancelled_answer(PendingAgentRequest::Kind kind);

// The Orchestrator's rules for her own sessions. The defaults treat every session
// as not hers: nothing is approved at once, nothing is refused.
struct QueenRules {
  std::function<std::optional<std::string>(const std::string& ws_session, const Json& params)> permission;
  std::function<bool(const std::string& ws_session)> is_queen;
  std::function<std::optional<std::string>(const std::string& ws_session, const std::vector<std::string>& words)>
      command_check;
};
void set_queen_rules(QueenRules rules);

// Where a write to `path` from `base` lands: joined, normalised by its
// components, and its longest existing leading part made canonical.
std::string resolve_path(const std::string& base, const std::string& path);
// The path a write of `path` from the session folder lands on, as the
// Orchestrator's write check sees it.
std::string checked_write_path(const std::string& folder, const std::string& path);
// None (allowed) or the refusal of a write that would give the Orchestrator's
// folder a project identity.
// None, or the Orchestrator's refusal of a command run in her session.
std::optional<std::string> queen_command_refusal(const std::string& ws_session, const std::vector<std::string>& words);
std::optional<std::string> queen_write_check(const std::string& ws_session, const std::string& folder,
                                             const std::string& path);

inline constexpr uint64_t kMaxWriteBytes = uint64_t{16} << 20;

}  // namespace ondrel::acp
