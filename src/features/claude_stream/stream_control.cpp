// The control side of a stream session: lines written to Claude, the
// application's own control requests and their replies, Claude's permission
// prompts and questions, the person's answers and mode changes.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/agent_events/limit_texts.hpp"
#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

namespace {

constexpr auto kControlAnswerTime = std::chrono::seconds(30);
constexpr std::size_t kTailLines = 40;
constexpr std::size_t kDetailBytes = 400;

// The application's own tools that only read, answered without asking.
bool is_read_only_context_tool(std::string_view name) {
  static constexpr std::string_view kTools[] = {"ctx_read",          "ctx_glob",    "ctx_tree",      "ctx_cost",
                                                "ctx_gain",          "ctx_graph",   "ctx_radar",     "ctx_search",
                                                "ctx_expand",        "ctx_compose", "ctx_outline",   "ctx_session",
                                                "ctx_metrics",       "ctx_heatmap", "ctx_callgraph", "ctx_knowledge",
                                                "ctx_discover_tools"};
  for (auto t : kTools)
    if (t == name) return true;
  return false;
}

// The companion tool's tools that run shell commands still ask the person
// when only edits are accepted: accepting edits is not accepting commands.
bool runs_shell(std::string_view name) { return name == "ctx_shell" || name == "ctx_execute"; }

// The input goes back under updatedInput, so an answer can change it: respond_to_prompt uses this
// to add the person's answers to a question.
Json allow_body(const Json& input) {
  Json b = Json::object();
  b["behavior"] = "allow";
  b["updatedInput"] = input;
  return b;
}

Json deny_body(const char* message, bool interrupt = false) {
  Json b = Json::object();
  b["behavior"] = "deny";
  b["message"] = message;
  if (interrupt) b["interrupt"] = true;
  return b;
}

Json perm_option(const char* id, const char* label, const char* kind) {
  Json o = Json::object();
  o["id"] = id;
  o["label"] = label;
  o["kind"] = kind;
  return o;
}

// Picks the one line that best shows what is being asked. The keys are tried in order, so an input
// with both "command" and "path" shows the command. With none of them filled, the input itself is
// shown, cut to about 400 bytes, and the request's description serves when there is no input.
std::string permission_detail(const Json& request, const Json& input) {
  for (const char* key : {"command", "cmd", "file_path", "notebook_path", "url", "pattern", "path", "query"}) {
    std::string v = text_field(input, key);
    if (!v.empty()) return v;
  }
  if (input.is_object() && !input.empty()) return cut_utf8(json::dump(input), kDetailBytes);
  return text_field(request, "description");
}

// Writes from a thread of its own, since a write to a full pipe blocks and would hold up the
// caller. The captured SessionPtr keeps the session alive until the write is done.
void answer_later(const SessionPtr& s, const std::string& request_id, Json body) {
  run_detached("claude-send-" + s->id, [s, request_id, body = std::move(body)]() mutable {
    (void)send_control_response(*s, request_id, body);
  });
}

void refuse_later(const SessionPtr& s, const std::string& request_id) {
  run_detached("claude-send-" + s->id,
               [s, request_id] { (void)send_control_error(*s, request_id, "Not supported by Ondrel"); });
}

}  // namespace

bool run_detached(const std::string& name, std::function<void()> work) {
  return start_named_thread(name, std::move(work)).has_value();
}

// Steps back over UTF-8 continuation bytes so that no character is split: "abcé" with a limit of 4
// is cut to "abc" plus the ellipsis. The ellipsis adds three bytes beyond the limit.
std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// "mcp__ondrel__ctx_read" gives "ctx_read". A remainder with another "__" in it is not accepted,
// so a name with a further level does not pass as one of these tools.
std::optional<std::string> own_tool_name(std::string_view tool) {
  constexpr std::string_view kPrefix = "mcp__ondrel__";
  if (!tool.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = tool.substr(kPrefix.size());
  if (rest.empty() || rest.find("__") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

void emit_stream_event(StreamSession& s, Json event, std::optional<Json> raw) {
  AgentEnvelope envelope;
  envelope.ws_session = s.id;
  {
    // Held just for copying the id, and released before the sink runs, so the sink may call back
    // into the session without meeting this lock.
    std::lock_guard lock(s.sid_mu);
    envelope.agent_session_id = s.claude_session_id;
  }
  envelope.agent = s.agent;
  envelope.driver = "claude-stream";
  envelope.event = AgentEventJson{std::move(event)};
  envelope.raw = std::move(raw);
  if (s.sink) s.sink(std::move(envelope));
}

std::expected<void, std::string> write_stream_line(StreamSession& s, const Json& line) {
  // The line is built before the lock is taken. Its newline ends the message, as each message is
  // one line of JSON.
  if (s.ended.load()) return std::unexpected(std::string("Claude has ended."));
  std::string text = json::dump(line) + "\n";
  // Several threads write here, among them the detached answers. Holding the lock until the last
  // byte keeps their lines from mixing.
  std::lock_guard lock(s.stdin_mu);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(s.stdin_pipe.get(), text.data() + done, text.size() - done);
    // A signal can interrupt a write before it has sent anything; nothing is lost by trying again.
    // A short write is continued from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Claude stopped reading: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Sends a request and blocks until its reply arrives or 30 seconds pass. The reply comes through
// handle_control_response, so calling this on the thread that handles replies would wait out the
// full time.
std::expected<Json, std::string> send_control_request(StreamSession& s, Json request) {
  const std::string id = "qv" + std::to_string(s.request_counter.fetch_add(1));
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  {
    // Registered before the line is written, because the reply may arrive before the write returns
    // and would otherwise find no one waiting.
    std::lock_guard lock(s.requests_mu);
    s.pending_requests[id] = promise;
  }
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = id;
  line["request"] = std::move(request);
  if (auto written = write_stream_line(s, line); !written) {
    std::lock_guard lock(s.requests_mu);
    s.pending_requests.erase(id);
    return std::unexpected(written.error());
  }
  const bool answered = future.wait_for(kControlAnswerTime) == std::future_status::ready;
  {
    // After a timeout this removes the entry, so a late reply is dropped. When the reply did come,
    // the entry is already gone and erasing does nothing.
    std::lock_guard lock(s.requests_mu);
    s.pending_requests.erase(id);
  }
  if (!answered) return std::unexpected(std::string("Claude did not answer in time."));
  return future.get();
}

std::expected<void, std::string> send_control_response(StreamSession& s, const std::string& request_id, Json answer) {
  Json response = Json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(answer);
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return write_stream_line(s, line);
}

std::expected<void, std::string> send_control_error(StreamSession& s, const std::string& request_id,
                                                    const std::string& error) {
  Json response = Json::object();
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = error;
  Json line = Json::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return write_stream_line(s, line);
}

// Hands a reply to the send_control_request call waiting under its id. An unknown id, as after a
// timeout, is ignored. An error reply becomes the error of the result, and a success without
// content becomes JSON null.
void handle_control_response(StreamSession& s, const Json& line) {
  const Json* found = member(line, "response");
  Json response = found ? *found : Json(nullptr);
  std::string id = text_field(response, "request_id");
  std::shared_ptr<std::promise<Reply>> waiting;
  {
    std::lock_guard lock(s.requests_mu);
    auto it = s.pending_requests.find(id);
    if (it == s.pending_requests.end()) return;
    // Taking the promise out under the lock means a second reply with the same id finds nothing.
    // It is fulfilled after the lock is released, as the waiting thread needs that lock next.
    waiting = it->second;
    s.pending_requests.erase(it);
  }
  try {
    if (text_field(response, "subtype") == "error") waiting->set_value(std::unexpected(text_field(response, "error")));
    else if (const Json* value = member(response, "response")) waiting->set_value(*value);
    else waiting->set_value(Json(nullptr));
  } catch (const std::future_error&) {
  }
}

// Withdraws an open prompt. An answer the person gives afterwards is turned down by
// respond_to_prompt, because the entry is missing.
void handle_control_cancel(StreamSession& s, const Json& line) {
  std::string id = text_field(line, "request_id");
  std::lock_guard lock(s.prompts_mu);
  s.pending_prompts.erase(id);
}

// Sorts a request from Claude into three outcomes: answered at once, refused, or stored as a
// pending prompt and shown to the person. In the last case nothing is written here; the answer
// follows through respond_to_prompt under the same request id.
void handle_control_request(const SessionPtr& s, const Json& line) {
  std::string request_id = text_field(line, "request_id");
  // Without an id no answer could be matched to the request, so none is sent.
  if (request_id.empty()) return;
  const Json* found = member(line, "request");
  Json request = found ? *found : Json(nullptr);
  std::string mode;
  {
    std::lock_guard lock(s->mode_mu);
    mode = s->permission_mode;
  }
  if (text_field(request, "subtype") != "can_use_tool") {
    refuse_later(s, request_id);
    return;
  }
  const std::string tool = text_field(request, "tool_name");
  const Json* input_found = member(request, "input");
  if (auto own = own_tool_name(tool)) {
    // In "auto" mode each of the application's own tools passes. In "acceptEdits" ctx_shell still
    // asks, while in other modes the read-only tools alone pass. Tools from elsewhere skip this
    // block and reach the person.
    const bool lenient_mode = mode == "auto" || (mode == "acceptEdits" && !runs_shell(*own));
    if (lenient_mode || is_read_only_context_tool(*own)) {
      answer_later(s, request_id, allow_body(input_found ? *input_found : Json::object()));
      return;
    }
  }
  Json input = input_found ? *input_found : Json(nullptr);

  if (tool == "AskUserQuestion") {
    const Json* questions = member(input, "questions");
    if (!questions || !questions->is_array()) {
      refuse_later(s, request_id);
      return;
    }
    // Only the first question supplies the text and options passed separately; the event also
    // carries the full list, so a page can show them all.
    Json first = questions->empty() ? Json(nullptr) : (*questions)[0];
    std::vector<std::string> options;
    if (const Json* opts = member(first, "options"); opts && opts->is_array())
      for (const auto& o : *opts) options.push_back(text_field(o, "label"));
    std::string text = text_field(first, "question");
    {
      // Stored before the event goes out, since an answer could come back as soon as the page sees
      // the question. The lock ends first, because respond_to_prompt takes it too.
      std::lock_guard lock(s->prompts_mu);
      s->pending_prompts[request_id] = PendingPrompt{input, std::nullopt, true};
    }
    emit_stream_event(*s, events::question(request_id, text, options, *questions), line);
    return;
  }

  // Kept only when it is a non-empty list. It decides whether "Always allow" is offered, and it is
  // what that choice later sends back as updatedPermissions.
  std::optional<Json> suggestions;
  if (const Json* sug = member(request, "permission_suggestions"); sug && sug->is_array() && !sug->empty())
    suggestions = *sug;
  Json options = Json::array();
  options.push_back(perm_option("allow", "Allow", "allow_once"));
  if (suggestions) options.push_back(perm_option("always", "Always allow", "allow_always"));
  options.push_back(perm_option("deny", "Deny", "reject_once"));
  std::string shown = text_field(request, "display_name");
  if (shown.empty()) shown = tool;
  std::string detail = permission_detail(request, input);
  {
    std::lock_guard lock(s->prompts_mu);
    s->pending_prompts[request_id] = PendingPrompt{input, suggestions, false};
  }
  emit_stream_event(*s, events::needs_permission(request_id, shown, detail, input, options), line);
}

void push_stderr_line(StreamSession& s, std::string line) {
  std::lock_guard lock(s.tail_mu);
  s.stderr_tail.push_back(std::move(line));
  while (s.stderr_tail.size() > kTailLines) s.stderr_tail.pop_front();
}

std::string stderr_tail_text(StreamSession& s) {
  std::lock_guard lock(s.tail_mu);
  std::string out;
  for (const auto& l : s.stderr_tail) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

void set_stream_mode_record(StreamSession& s, const std::string& mode) {
  std::lock_guard lock(s.mode_mu);
  s.permission_mode = mode;
}

// The kind is searched before the message, in lower case: "Authentication_Error" contains "auth"
// and means signed out whatever the message says. The message patterns serve for limits and
// sign-in failures that the kind does not reveal, and what matches nothing becomes a plain error.
Json classify_stream_error(std::string_view kind, const std::string& message, const std::string& provider) {
  std::string k = text::ascii_lower(kind);
  if (k.find("auth") != std::string::npos) return events::access(provider, "signed_out", message);
  if (k.find("billing") != std::string::npos) return events::access(provider, "billing", message);
  if (k.find("rate_limit") != std::string::npos || agent_events::match_usage_limit(message))
    return events::limit(provider, message);
  if (auto reason = agent_events::match_auth_failure(message)) return events::access(provider, *reason, message);
  return events::error(message);
}

std::expected<void, std::string> respond_to_prompt(const std::string& id, const std::string& request_id,
                                                   const std::string& option_id) {
  auto s = TRY(find_stream_session(id));
  PendingPrompt prompt;
  {
    // Found and removed in one locked step, so of two answers to the same prompt only one is sent;
    // the other gets this sentence.
    std::lock_guard lock(s->prompts_mu);
    auto it = s->pending_prompts.find(request_id);
    if (it == s->pending_prompts.end()) return std::unexpected(std::string("Claude no longer waits for this answer."));
    prompt = std::move(it->second);
    s->pending_prompts.erase(it);
  }
  Json body;
  if (!prompt.is_question) {
    if (option_id == "allow") {
      body = allow_body(prompt.input);
    } else if (option_id == "always") {
      body = allow_body(prompt.input);
      if (prompt.suggestions) body["updatedPermissions"] = *prompt.suggestions;
    } else if (option_id.empty()) {
      // An empty option means the turn was stopped, so the denial also asks for an interrupt. Any
      // other id that is not "allow" or "always" is a plain denial, so an unknown choice does not
      // grant anything.
      body = deny_body("The person stopped the turn.", true);
    } else {
      body = deny_body("The person denied this.");
    }
  } else if (option_id.empty()) {
    body = deny_body("The person declined to answer.");
  } else {
    Json answers;
    // A JSON object is taken as answers to several questions. Other text answers the first one:
    // "Blue" to "Which colour?" becomes {"Which colour?": "Blue"}. A bare "42" is valid JSON but
    // no object, so it is also treated as plain text.
    auto parsed = json::parse(option_id);
    if (parsed && parsed->is_object()) {
      answers = *parsed;
    } else {
      std::string first_question;
      if (const Json* qs = member(prompt.input, "questions"); qs && qs->is_array() && !qs->empty())
        first_question = text_field((*qs)[0], "question");
      answers = Json::object();
      answers[first_question] = option_id;
    }
    Json updated = prompt.input;
    if (updated.is_object()) updated["answers"] = answers;
    body = allow_body(updated);
  }
  auto written = send_control_response(*s, request_id, body);
  // Puts the prompt back when the write failed but the session still runs, so the person can
  // answer again. Once the session has ended there is nothing left to answer.
  if (!written && !s->ended.load()) {
    std::lock_guard lock(s->prompts_mu);
    s->pending_prompts[request_id] = std::move(prompt);
  }
  return written;
}

std::expected<void, std::string> set_stream_mode(const std::string& id, const std::string& mode) {
  if (mode != "default" && mode != "acceptEdits" && mode != "plan" && mode != "auto")
    return std::unexpected("Claude has no mode " + mode + " here.");
  auto s = TRY(find_stream_session(id));
  Json request = Json::object();
  request["subtype"] = "set_permission_mode";
  request["mode"] = mode;
  // Returns early if Claude refuses or stays silent, leaving the record as it was.
  // handle_control_request grants tools by that record, so it must not run ahead of the mode
  // Claude has accepted.
  TRY(send_control_request(*s, std::move(request)));
  set_stream_mode_record(*s, mode);
  emit_stream_event(*s, events::mode(mode));
  return {};
}

}  // namespace ondrel::claude_stream
