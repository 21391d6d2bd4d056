// The agent's own requests: permission prompts and questions wait for the
// person as pending requests (answered by `respond_to_request`, or as
// cancelled by cancel and stop); file reads and writes and terminals go to
// the companion tool as client calls. Each request gets exactly one answer.
#pragma once

#include <optional>
#include <string>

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
// Keeps a pending request; one already under the key is replaced and
// dropped.
void insert_pending_request(AcpSession& session, const std::string& key, PendingAgentRequest request);
// The cancelled answer of a pending request of this kind.
Json cancelled_answer(PendingAgentRequest::Kind kind);

inline constexpr uint64_t kMaxWriteBytes = uint64_t{16} << 20;

}  // namespace ondrel::acp
