// Claude Code run headless in its stream-JSON mode: one child process per
// session with three pipes. User turns and control messages go to its
// standard input as JSON lines; every line of its standard output becomes
// agent events; the last lines of its standard error explain a failure.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"
#include "records/agent_envelope.hpp"

namespace ondrel::claude_stream {

using Sink = std::function<void(AgentEnvelope)>;

// What the launch hands over to start a session.
struct StreamLaunch {
  std::string id;     // the application's session id
  std::string agent;  // the agent program's id ("claude")
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set after the inherited ones are cleaned
  std::vector<std::string> files;                        // attached to the first prompt
  std::optional<std::string> claude_session_id;
  std::optional<std::string> prompt;
};

struct StartedStream {
  std::optional<std::string> claude_session_id;
  std::uint32_t pid = 0;
  // The first message could not be sent: the start fails with this
  // sentence, while Claude runs on in the stream table.
  std::optional<std::string> first_message_failed;
};

// A permission prompt or question that waits for the person.
struct PendingPrompt {
  Json input;
  std::optional<Json> suggestions;
  bool is_question = false;
};

struct WaitingMessage {
  std::string text;
  Json content;
};

using Reply = std::expected<Json, std::string>;

struct StreamSession {
  std::string id;
  std::string agent;
  std::string cwd;  // the folder the program runs in
  Sink sink;

  std::mutex sid_mu;
  std::optional<std::string> claude_session_id;

  std::mutex prompts_mu;
  std::map<std::string, PendingPrompt> pending_prompts;

  std::mutex tools_mu;
  std::map<std::string, std::string> tool_names;

  std::mutex requests_mu;
  std::map<std::string, std::shared_ptr<std::promise<Reply>>> pending_requests;
  std::atomic<std::uint64_t> request_counter{1};

  std::mutex tail_mu;
  std::deque<std::string> stderr_tail;
  // While standard error is still being read (under tail_mu): the end of
  // the session waits briefly for its last lines.
  bool reading_errors = false;
  std::condition_variable errors_read;

  std::mutex waiting_mu;
  std::deque<WaitingMessage> waiting_messages;

  std::mutex mode_mu;
  std::string permission_mode;

  std::mutex stdin_mu;
  UniqueFd stdin_pipe;

  std::mutex child_mu;
  process::Child child;
  // Copied at the start: a stop and the reader's wait for the exit read it
  // without the child's lock.
  std::atomic<pid_t> pid{0};

  std::atomic<bool> turn_running{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> limit_reported{false};
  std::atomic<bool> stop_requested{false};
};

using SessionPtr = std::shared_ptr<StreamSession>;

// ---- sessions (stream_session.cpp)

std::expected<StartedStream, std::string> start_stream_session(StreamLaunch launch, Sink sink);
std::expected<SessionPtr, std::string> find_stream_session(const std::string& id);
// Removes the session under `id` and stops it; nothing when there is none.
void take_stream_session(const std::string& id);
// Removes and stops the session under `id` only when its child has `pid`
// (a start that was overtaken while it ran).
void take_stream_session_if(const std::string& id, std::uint32_t pid);
bool stream_session_running(const std::string& id);
void stop_stream_session(const SessionPtr& s);
std::expected<void, std::string> interrupt_stream_turn(const std::string& id);

// The input `write_pty` brings to a stream session: a lone ESC interrupts
// its turn on a thread of its own; any other input is refused, as the
// session has no terminal. None when no running stream session has `id`.
std::optional<std::expected<void, std::string>> write_to_stream_session(const std::string& id, std::string_view data);

// The permission mode named by "--permission-mode <m>" or
// "--permission-mode=<m>", else empty.
std::string permission_mode_from_argv(const std::vector<std::string>& argv);
// The environment the child starts with (cleaned of the application's own
// Claude and session variables, then PATH, ONDREL_WS_SESSION and `env`).
std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const std::string& id,
                                           const std::optional<std::string>& search_path,
                                           const std::vector<std::pair<std::string, std::string>>& env);

// Reads Claude's output from `fd` line by line until it ends, handing every
// parsed line to handle_stream_line; then ends the session. Exposed for the
// framing tests.
void read_stream_output(const SessionPtr& s, UniqueFd fd);

// How much of a standard-error line without an end is kept: its last part.
inline constexpr std::size_t kErrorLineKept = std::size_t{1} << 20;

// Reads Claude's standard error from `fd` into the session's tail until it
// ends. Exposed for the framing tests.
void read_stream_errors(const SessionPtr& s, UniqueFd fd);
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

// ---- control side (stream_control.cpp)

void emit_stream_event(StreamSession& s, Json event, std::optional<Json> raw = std::nullopt);
std::expected<void, std::string> write_stream_line(StreamSession& s, const Json& line);
std::expected<Json, std::string> send_control_request(StreamSession& s, Json request);
std::expected<void, std::string> send_control_response(StreamSession& s, const std::string& request_id, Json answer);
std::expected<void, std::string> send_control_error(StreamSession& s, const std::string& request_id,
                                                    const std::string& error);
void handle_control_request(const SessionPtr& s, const Json& line);
void handle_control_response(StreamSession& s, const Json& line);
void handle_control_cancel(StreamSession& s, const Json& line);
void push_stderr_line(StreamSession& s, std::string line);
std::string stderr_tail_text(StreamSession& s);
void set_stream_mode_record(StreamSession& s, const std::string& mode);
std::expected<void, std::string> respond_to_prompt(const std::string& id, const std::string& request_id,
                                                   const std::string& option_id);
std::expected<void, std::string> set_stream_mode(const std::string& id, const std::string& mode);
// One access, limit or error event for an error Claude reported.
Json classify_stream_error(std::string_view kind, const std::string& message, const std::string& provider);
// The short name of one of the application's own MCP tools.
std::optional<std::string> own_tool_name(std::string_view tool);
// `text` cut to at most `max` bytes on a character boundary, "…" appended
// when cut.
std::string cut_utf8(std::string_view text, std::size_t max);
// Runs `work` on a thread of its own named "<prefix><id>"; false when the
// thread could not be started.
bool run_detached(const std::string& name, std::function<void()> work);

// ---- lines from Claude (stream_reader.cpp)

void handle_stream_line(const SessionPtr& s, const Json& line);
// " (resets YYYY-MM-DD HH:MM UTC)" for a whole number of seconds, else "".
std::string reset_text(const Json& resets_at);

// ---- user turns (stream_turns.cpp)

std::expected<void, std::string> queue_or_send_user_message(const SessionPtr& s, const std::string& text,
                                                            const std::vector<std::string>& files);
std::expected<void, std::string> send_user_turn(StreamSession& s, const std::string& text, const Json& content);
void drop_queued_messages(StreamSession& s);
// The user turn's content for a message with files: a text block, an image
// block per picture and a last text block naming the other files.
std::expected<Json, std::string> message_content(const std::string& text, const std::vector<std::string>& files);

// ---- reading Claude's lines (stream_events.cpp)

// The member's text when it is a JSON string, else "".
std::string text_field(const Json& obj, const char* key);
// The member's text when it is a JSON string that is not empty, else none.
std::optional<std::string> nonempty_text_field(const Json& obj, const char* key);
// The member, or null when `obj` is not an object or has no such key.
const Json* member(const Json& obj, const char* key);

// ---- reading Claude's lines (stream_events.cpp)

// The member's text when it is a JSON string, else "".
std::string text_field(const Json& obj, const char* key);
// The member, or null when `obj` is not an object or has no such key.
const Json* member(const Json& obj, const char* key);

// ---- events (stream_events.cpp): the event objects in the contract's key order

namespace events {
Json session_start(const std::optional<std::string>& id);
Json turn_start(const std::string& prompt);
Json message(const std::string& text, bool thought);
Json tool_start(const std::optional<std::string>& id, const std::string& name, const Json& input);
Json tool_end(const std::string& id, const std::string& name, bool ok, const std::optional<std::string>& output);
Json needs_permission(const std::string& request_id, const std::string& tool, const std::string& detail,
                      const Json& input, const Json& options);
Json question(const std::string& request_id, const std::string& text, const std::vector<std::string>& options,
              const Json& questions);
Json plan(const Json& entries);
Json mode(const std::string& id);
Json turn_end(const std::optional<std::string>& stop_reason);
Json error(const std::string& message);
Json limit(const std::string& provider, const std::string& message);
Json access(const std::string& provider, const std::string& reason, const std::string& message);
Json notice(const std::string& kind, const std::string& message);
Json exit(const std::optional<std::string>& reason);
}  // namespace events

}  // namespace ondrel::claude_stream
