// One running ACP agent and the JSON-RPC connection with it: the process-wide
// session table, the messages sent to the agent (requests wait for their
// answer on a one-shot slot), the reader of the agent's output that hands
// answers to their waiters and turns updates into agent events, and the tail
// of the agent's standard error that names why it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/json_read.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "features/acp/updates.hpp"

namespace ondrel::acp {

// The role's rules for a session: the tool kinds it rejects, further rule
// items for the explanation, and whether it never edits files.
struct RolePolicy {
  std::string name;
  std::vector<std::string> kinds;
  std::vector<std::string> unmapped;
  std::vector<std::string> notes;
  bool read_only = false;
};

// Emits one UI event (name, payload); the sink checks agent events.
using EventSink = std::function<void(std::string_view, const Json&)>;

// One answer slot of a request to the agent: the result, an error text, or
// closed without either (the agent's output ended).
class AnswerSlot {
 public:
  void deliver(std::expected<Json, std::string> outcome);
  void close();
  // None when closed without an outcome or when `limit` passed first.
  std::optional<std::expected<Json, std::string>> wait(std::optional<std::chrono::milliseconds> limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::expected<Json, std::string>> value_;
  bool closed_ = false;
};

// An agent request that waits for the person (a permission prompt or a
// question), kept under "perm-" or "ask-" plus its id.
struct PendingAgentRequest {
  enum class Kind { Permission, Question } kind = Kind::Permission;
  Json rpc_id;
  // Questions: the answer's field, the first property the agent asked for.
  std::optional<std::string> field;
};

struct AcpTerminal;

struct AcpSession {
  std::string ws_session;
  std::string agent;
  std::string cwd;
  std::string project_root;
  std::optional<std::string> companion_program;
  EventSink emit;

  std::atomic<uint64_t> next_request_id{1};
  std::mutex answers_mu;
  std::map<uint64_t, std::shared_ptr<AnswerSlot>> pending_answers;

  std::mutex session_id_mu;
  std::optional<std::string> agent_session_id;

  std::mutex agent_requests_mu;
  std::vector<std::pair<std::string, PendingAgentRequest>> pending_agent_requests;

  std::mutex tool_kinds_mu;
  ToolKinds tool_kinds;

  std::mutex stderr_mu;
  std::deque<std::string> stderr_tail;

  std::mutex policy_mu;
  RolePolicy role_policy;

  std::mutex modes_mu;
  Json modes = nullptr;

  std::mutex restore_mu;
  std::optional<std::string> mode_to_restore;

  // Terminals the agent created, by id ("term-1", "term-2", ...).
  std::mutex terminals_mu;
  std::map<std::string, std::shared_ptr<AcpTerminal>> terminals;
  std::atomic<uint64_t> terminal_counter{0};

  std::mutex input_mu;
  UniqueFd agent_input;

  std::mutex process_mu;
  process::Child agent_process;
  // Ends the agent's group when the application ends without stopping it.
  process::GroupGuard agent_guard;

  std::atomic<bool> ended{false};
  std::atomic<bool> turn_running{false};
  std::atomic<bool> accepts_images{false};
  // While the agent answers session/load: the conversation it streams then
  // is its saved one, replayed.
  std::atomic<bool> replaying{false};
};

using SessionPtr = std::shared_ptr<AcpSession>;

// ---- the process-wide session table

// "This agent session is not running." when the id is not there.
std::expected<SessionPtr, std::string> acp_session_handle(const std::string& ws_session);
// Puts the session in; the one it replaces, if any, is handed back.
SessionPtr insert_session(const SessionPtr& session);
// Takes the id out; none when it was not there.
SessionPtr remove_session(const std::string& ws_session);
// True while the table holds this very session under its id.
bool is_current_session(const AcpSession& session);
// The agent's process id while it runs; none when the id is not running or
// its agent has exited.
std::optional<uint32_t> acp_session_pid(const std::string& ws_session);

// ---- messages to the agent

// Writes one message as a line. "The agent has ended." once its output has
// ended; "The agent stopped reading: <error>" on a failed write.
std::expected<void, Failure> acp_send(AcpSession& session, const Json& message);
// Sends a request and waits for its answer: no limit waits as long as the
// agent works (its end gives `exit_reason`); with a limit, running out gives
// "The agent did not answer <method>.".
std::expected<Json, std::string> acp_request(AcpSession& session, const std::string& method, Json params,
                                             std::optional<std::chrono::milliseconds> limit);
// "The agent has no session yet." before the session is open.
std::expected<std::string, std::string> acp_agent_session_id(AcpSession& session);
// Answers one of the agent's requests (result or error).
void acp_reply(AcpSession& session, const Json& rpc_id, Json result);
void acp_reply_error(AcpSession& session, const Json& rpc_id, int code, const std::string& message);

// ---- events

// Wraps the event into the session's envelope and hands it to the sink.
void emit_agent_event(AcpSession& session, Json event, std::optional<Json> raw = std::nullopt);
// The sink body: agent events are checked against the envelope contract; a
// misfit leaves one line on standard error and is not emitted.
void emit_ui_event(const std::function<void(std::string_view, const Json&)>& emit, std::string_view name,
                   const Json& payload);

// ---- the agent's output and error streams

// Called for each agent request, on a thread of its own.
using AgentRequestHandler = std::function<void(const SessionPtr&, Json rpc_id, std::string method, Json params)>;

// Reads the agent's output until it ends, then fails what still waits,
// emits the exit event and tells the session registry. Lines have no length
// limit: a request on a line of any size is handed on and answered.
void read_agent_output(const SessionPtr& session, UniqueFd output, const AgentRequestHandler& on_request);
// Keeps the last 40 lines of the agent's standard error.
void stderr_tail_reader(const SessionPtr& session, UniqueFd err);

// "The agent has ended: <last non-empty stderr line>" or "The agent has ended.".
std::string exit_reason(AcpSession& session);
// The text of an error answer, with a kind prefix where only its structured
// data shows a sign-in, billing or rate problem.
std::string answer_error_text(const Json& error);
// Sets modes.currentModeId when the modes object is known.
void record_current_mode(AcpSession& session, const std::string& mode_id);

// Hook for the session registry when an agent's output ends while its
// session is still current (the Orchestrator's registration set). The
// default does nothing.
void set_session_ended_hook(std::function<void(const std::string& ws_session)> hook);

}  // namespace ondrel::acp
