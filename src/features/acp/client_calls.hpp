// Client calls: the agent's file reads, writes and commands are carried out
// by the companion tool `ondrel` ("client <kind> --json …"), never by the
// application itself. Its first JSON line is the answer; an error answer or
// a bad end becomes the JSON-RPC error the agent gets.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/acp/acp_session.hpp"

namespace ondrel::acp {

struct RpcError {
  int code = -32603;
  std::string message;
};

inline constexpr const char* kNoClientCalls =
    "Ondrel: this host has no client calls (client-calls/1), so Ondrel does not read, write or run anything for "
    "the agent. Update Ondrel, then restart the session.";

// "client", kind, "--json", "--session", id, "--agent", agent,
// "--project-root", root.
std::vector<std::string> client_call_args(AcpSession& session, const std::string& kind);

// Runs the companion program with the shared arguments, `own_args` and
// `input` on its standard input, and waits for its end.
std::expected<Json, RpcError> client_call(AcpSession& session, const std::string& kind,
                                          const std::vector<std::string>& own_args,
                                          const std::optional<std::string>& input);

// The answer to a finished run: its standard output and how it ended.
std::expected<Json, RpcError> client_call_answer(std::string_view output, const process::ExitStatus& status);

// "exit status: 3" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const process::ExitStatus& status);

// None when the answer confirms a write of `bytes_sent` bytes to `path`,
// else the sentence that says why it does not.
std::optional<std::string> check_write_answer(const Json& answer, const std::string& path, uint64_t bytes_sent);

RolePolicy role_policy_snapshot(AcpSession& session);
// A "role" notice in the conversation.
void role_notice(AcpSession& session, const std::string& message);

}  // namespace ondrel::acp
