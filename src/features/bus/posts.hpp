// Posts on the agent bus: to agents of a project on this computer (through
// the companion service) or on a host (through the companion tool there),
// to a team address as the Orchestrator's bus agent, and the person's own
// team messages, which are signed on this computer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::bus {

inline constexpr size_t kMessageMax = 65536;
inline constexpr const char* kTooLong = "The message is empty or too long.";

// The first line of a text that is not blank, trimmed; empty when none.
std::string first_nonblank_line(std::string_view text);

// Empty after trimming, or more than 65,536 bytes.
bool message_refused(std::string_view message);
// 1 to 128 bytes; a letter or digit first, then letters, digits, "-", ".",
// ":", "@" or "_".
bool is_bus_agent_id(std::string_view id);
bool is_bus_session_id(std::string_view id);
bool is_team_address(std::string_view address);

// {ok, code?, error?, ids, cloud, sender} of any bus post's answer.
Json read_bus_post_answer(const std::optional<Json>& answer);
Json read_cli_bus_post_output(std::string_view out, std::string_view err);
Json orchestrator_not_registered_answer();

// The home folder of the host in place of a leading "~".
std::string expand_host_home(HostFileService& host_files, const std::string& host, const std::string& project_root);

// The agent.post body in its key order.
Json agent_post_body(const std::vector<std::string>& to, const std::string& message,
                     const std::optional<std::string>& project_root, const std::optional<std::string>& thread);

// The ids of the new messages, or a failure (not_connected for a host that
// is not reached). The service's answer is awaited `answer_limit` at most.
std::expected<std::vector<std::string>, Failure> bus_post_local(
    HostFileService& host_files, const std::optional<std::string>& host, const std::vector<std::string>& to,
    const std::string& message, const std::optional<std::string>& project_root,
    const std::optional<std::string>& thread, std::chrono::nanoseconds answer_limit = kPostReadLimit);

// A run of the companion tool: printed output, error output, or why it did
// not run.
using CliRunner = std::function<std::expected<CliOutput, std::string>(const std::vector<std::string>& args)>;
// The local runner of a team post: the tool in `folder` with the arguments
// unchanged, ONDREL_SESSION_ID set to `session`, no input, 25 seconds.
CliRunner bus_post_cli_runner(std::string folder, std::string session);
Json post_as_bus_agent(const CliRunner& run, const std::string& session, const std::string& address,
                       const std::string& message, const std::string& category, const std::string& thread,
                       const std::string& project_root);
Json team_post_as_orchestrator(HostFileService& host_files, const std::optional<std::string>& host,
                               const std::string& address, const std::string& message, const std::string& category,
                               const std::string& thread, const std::string& project_root, const std::string& session);

// Signs a team message record with this computer's chat key and posts it;
// answers as the signed sending service does. Until a signer is set, every
// send is refused with "chat_key_missing" and nothing leaves the computer.
using MessageSigner = std::function<Json(const Json& record)>;
void set_message_signer(MessageSigner signer);
Json bus_signed_post(const std::optional<std::string>& host, const std::string& address, const std::string& message,
                     const std::string& category, const std::string& thread, const std::string& project_root);

}  // namespace ondrel::bus
