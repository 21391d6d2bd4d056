/*
 * Forwards the generic agent commands to the stream session functions, passing along the session
 * id they look sessions up by. Results and error sentences go back to the caller unchanged.
 */
#include "features/claude_stream/driver.hpp"

#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

std::string ClaudeStreamDriver::name() const { return "claude-stream"; }

// Refuses every request, so a caller must open the session elsewhere before the other methods can
// reach it.
std::expected<AgentStartResult, std::string> ClaudeStreamDriver::start(const AgentStartRequest&) {
  return std::unexpected(std::string("Claude Code starts through spawn_session."));
}

// Looks the session up itself, because the queueing function takes the session and not its id.
std::expected<void, Failure> ClaudeStreamDriver::prompt(const std::string& session_id, const std::string& text,
                                                        const std::vector<std::string>& files) {
  auto s = find_stream_session(session_id);
  if (!s) return std::unexpected(s.error());
  return queue_or_send_user_message(*s, text, files);
}

std::expected<void, std::string> ClaudeStreamDriver::respond(const std::string& session_id,
                                                             const std::string& request_id,
                                                             const std::string& option_id) {
  return respond_to_prompt(session_id, request_id, option_id);
}

std::expected<void, std::string> ClaudeStreamDriver::cancel(const std::string& session_id) {
  return interrupt_stream_turn(session_id);
}

std::expected<void, std::string> ClaudeStreamDriver::set_mode(const std::string& session_id, const std::string& mode) {
  return set_stream_mode(session_id, mode);
}

// Drops what take_stream_session returns, so the caller is not told whether such a session
// existed.
void ClaudeStreamDriver::stop(const std::string& session_id) { take_stream_session(session_id); }

void register_driver() { register_agent_driver(std::make_shared<ClaudeStreamDriver>()); }

}  // namespace ondrel::claude_stream
