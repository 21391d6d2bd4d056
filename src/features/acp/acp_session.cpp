/*
 * Exchanges newline-separated JSON-RPC messages with a running agent process and keeps the
 * sessions in a table keyed by ws_session. A caller's request registers an answer slot under a
 * fresh id, writes its line and blocks. The loop reading the agent's output takes that slot out
 * and fills it, hands agent requests to threads of their own, and turns updates into interface
 * events. When the output ends, the same loop marks the session ended, closes the slots still
 * waiting, kills the agent's terminals and reports the exit. Table, hook and session parts have
 * separate mutexes, and each is released before another of them is taken.
 */
#include "features/acp/acp_session.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "app_api/events.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "features/acp/terminal_state.hpp"
#include "features/agent_events/limit_texts.hpp"
#include "records/agent_envelope.hpp"

namespace ondrel::acp {

namespace {

std::mutex g_table_mu;
// The map is allocated once and never freed, so a thread still running at process exit cannot
// touch a destroyed table. Hold g_table_mu for as long as the returned reference or an iterator
// into it is used.
std::unordered_map<std::string, SessionPtr>& table() {
  static auto* t = new std::unordered_map<std::string, SessionPtr>();
  return *t;
}

std::mutex g_hook_mu;
std::function<void(const std::string&)>& ended_hook() {
  static auto* h = new std::function<void(const std::string&)>();
  return *h;
}

constexpr size_t kStderrTailLines = 40;

// Changes A to Z only and ignores the locale; bytes of multi-byte characters pass through
// untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Agents may send a status as a number or as text, so 429 and "429" both match n = 429. Text must
// be the exact decimal form, and a floating-point value never matches.
bool status_equals(const Json* v, long n) {
  if (!v) return false;
  if (v->is_number_integer()) return v->get<long long>() == n;
  if (v->is_number_unsigned()) return static_cast<long long>(v->get<unsigned long long>()) == n;
  if (v->is_string()) return v->get<std::string>() == std::to_string(n);
  return false;
}

// Hands one parsed line on: an answer to its waiter, an update to the
// interface, an agent request to its own thread.
void handle_message(const SessionPtr& session, Json& msg, const AgentRequestHandler& on_request) {
  if (!msg.is_object()) return;
  auto method_it = msg.find("method");
  const bool has_method = method_it != msg.end() && method_it->is_string();
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();

  if (!has_method) {
    if (!has_id) return;
    uint64_t id = 0;
    // Ids sent from here are unsigned counters, so an answer with a negative, textual or null id
    // cannot belong to a waiter and is dropped.
    if (id_it->is_number_unsigned()) id = id_it->get<uint64_t>();
    else if (id_it->is_number_integer() && id_it->get<long long>() >= 0)
      id = static_cast<uint64_t>(id_it->get<long long>());
    else return;
    std::shared_ptr<AnswerSlot> slot;
    {
      // Taking the slot out of the map under the lock gives it to one answer only. A repeated
      // answer, or one arriving after its request timed out, finds no entry and is ignored.
      std::lock_guard lk(session->answers_mu);
      auto it = session->pending_answers.find(id);
      if (it == session->pending_answers.end()) return;
      slot = std::move(it->second);
      session->pending_answers.erase(it);
    }
    // An error member wins over a result. An answer with neither still releases its waiter, with a
    // null result.
    auto err = msg.find("error");
    if (err != msg.end()) {
      slot->deliver(std::unexpected(answer_error_text(*err)));
    } else {
      auto result = msg.find("result");
      slot->deliver(result != msg.end() ? std::move(*result) : Json(nullptr));
    }
    return;
  }

  std::string method = method_it->get<std::string>();
  if (has_id) {
    Json rpc_id = *id_it;
    auto params_it = msg.find("params");
    Json params = params_it != msg.end() ? std::move(*params_it) : Json(nullptr);
    // The handler gets its own thread because it may block, and this loop must keep reading to
    // deliver other answers meanwhile. The captured shared pointer keeps the session alive until
    // the handler returns.
    auto started = start_named_thread("acp-" + method, [session, rpc_id, method, params, on_request]() mutable {
      if (on_request) on_request(session, std::move(rpc_id), std::move(method), std::move(params));
    });
    (void)started;  // a request whose thread cannot start stays unanswered
    return;
  }
  if (method != "session/update") return;

  const Json* found = value_at(msg, "/params/update");
  Json update = found ? *found : Json(nullptr);
  if (update.is_object()) {
    auto kind = update.find("sessionUpdate");
    if (kind != update.end() && kind->is_string() && kind->get<std::string>() == "current_mode_update") {
      // The stored mode is updated before the event goes out. The modeId spelling is consulted
      // only when currentModeId is absent, not when it has the wrong type.
      auto mode = update.find("currentModeId");
      if (mode == update.end()) mode = update.find("modeId");
      if (mode != update.end() && mode->is_string()) record_current_mode(*session, mode->get<std::string>());
    }
  }
  UpdateContext context;
  context.replaying = session->replaying.load();
  std::vector<Json> events;
  {
    // The conversion shares tool_kinds across updates, so it runs under the lock; the events are
    // emitted after its release.
    std::lock_guard lk(session->tool_kinds_mu);
    events = session_update_events(update, session->tool_kinds, context);
  }
  for (size_t i = 0; i < events.size(); ++i) {
    // One update can give several events, and only the last carries the raw update. With three
    // events, the first two have a null raw, so the original appears once.
    if (i + 1 == events.size()) emit_agent_event(*session, std::move(events[i]), update);
    else emit_agent_event(*session, std::move(events[i]));
  }
}

// Blank lines and lines that are not JSON are skipped, so stray text on the agent's output does
// not end the reading.
void handle_line(const SessionPtr& session, std::string_view bytes, const AgentRequestHandler& on_request) {
  std::string decoded = process::utf8_lossy(bytes);
  std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return;
  auto parsed = json::parse(trimmed);
  if (!parsed) return;
  handle_message(session, *parsed, on_request);
}

}  // namespace

// ---- answer slots

void AnswerSlot::deliver(std::expected<Json, std::string> outcome) {
  {
    std::lock_guard lk(mu_);
    // The first outcome stays: a second delivery, or one after close, changes nothing.
    if (value_ || closed_) return;
    value_ = std::move(outcome);
  }
  cv_.notify_all();
}

void AnswerSlot::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Returns nothing when the slot was closed or the limit passed. A value delivered before the close
// is still returned, since it is checked first. The value is moved out, so a slot serves a single
// wait.
std::optional<std::expected<Json, std::string>> AnswerSlot::wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return value_.has_value() || closed_; };
  if (limit) cv_.wait_for(lk, *limit, ready);
  else cv_.wait(lk, ready);
  if (value_) return std::move(*value_);
  return std::nullopt;
}

// ---- table

std::expected<SessionPtr, std::string> acp_session_handle(const std::string& ws_session) {
  std::lock_guard lk(g_table_mu);
  auto it = table().find(ws_session);
  if (it == table().end()) return std::unexpected("This agent session is not running.");
  return it->second;
}

// Replaces an entry with the same ws_session and returns the displaced session, or null. The
// caller then holds that reference, so the old session is not destroyed under the table lock.
SessionPtr insert_session(const SessionPtr& session) {
  SessionPtr old;
  {
    std::lock_guard lk(g_table_mu);
    auto& slot = table()[session->ws_session];
    old = std::exchange(slot, session);
  }
  return old;
}

SessionPtr remove_session(const std::string& ws_session) {
  std::lock_guard lk(g_table_mu);
  auto it = table().find(ws_session);
  if (it == table().end()) return nullptr;
  SessionPtr s = std::move(it->second);
  table().erase(it);
  return s;
}

// Compares the object, not just the key: after a replacement under the same ws_session, the old
// session is no longer current.
bool is_current_session(const AcpSession& session) {
  std::lock_guard lk(g_table_mu);
  auto it = table().find(session.ws_session);
  return it != table().end() && it->second.get() == &session;
}

std::optional<uint32_t> acp_session_pid(const std::string& ws_session) {
  auto session = acp_session_handle(ws_session);
  if (!session) return std::nullopt;
  std::lock_guard lk((*session)->process_mu);
  auto& child = (*session)->agent_process;
  if (child.pid() <= 0) return std::nullopt;
  // Only a confirmed exit hides the pid; if the check itself fails, the pid is still returned.
  auto status = child.try_wait();
  if (status && status->has_value()) return std::nullopt;
  return static_cast<uint32_t>(child.pid());
}

// ---- sending

std::expected<void, Failure> acp_send(AcpSession& session, const Json& message) {
  if (session.ended.load()) return std::unexpected("The agent has ended.");
  std::string line = json::dump(message);
  line += '\n';
  // Held until the whole line is written, so messages from different threads cannot mix on the
  // pipe.
  std::lock_guard lk(session.input_mu);
  int fd = session.agent_input.get();
  if (fd < 0)
    return std::unexpected(system_failure(EPIPE, "The agent stopped reading: " + std::string(std::strerror(EPIPE))));
  size_t done = 0;
  // A pipe may accept only part of the line. If 4096 of 10000 bytes go through, the next write
  // starts at offset 4096.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno, "The agent stopped reading: " + std::string(std::strerror(errno))));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<Json, std::string> acp_request(AcpSession& session, const std::string& method, Json params,
                                             std::optional<std::chrono::milliseconds> limit) {
  const uint64_t id = session.next_request_id.fetch_add(1);
  auto slot = std::make_shared<AnswerSlot>();
  {
    // The slot must be registered before sending, or a quick answer would find no waiter. This
    // also covers the agent ending meanwhile: a slot added before the reader's swap gets closed,
    // and one added after it meets the ended flag in acp_send.
    std::lock_guard lk(session.answers_mu);
    session.pending_answers[id] = slot;
  }
  auto drop_entry = [&] {
    std::lock_guard lk(session.answers_mu);
    session.pending_answers.erase(id);
  };
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (auto sent = acp_send(session, request); !sent) {
    drop_entry();
    return std::unexpected(std::move(sent.error().sentence));
  }
  auto outcome = slot->wait(limit);
  if (!outcome) {
    drop_entry();
    // Without a limit the wait can end empty only through close, so the agent's exit is the reason
    // to give.
    if (!limit) return std::unexpected(exit_reason(session));
    return std::unexpected("The agent did not answer " + method + ".");
  }
  return std::move(*outcome);
}

std::expected<std::string, std::string> acp_agent_session_id(AcpSession& session) {
  std::lock_guard lk(session.session_id_mu);
  if (!session.agent_session_id) return std::unexpected("The agent has no session yet.");
  return *session.agent_session_id;
}

void acp_reply(AcpSession& session, const Json& rpc_id, Json result) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = rpc_id;
  answer["result"] = std::move(result);
  (void)acp_send(session, answer);
}

void acp_reply_error(AcpSession& session, const Json& rpc_id, int code, const std::string& message) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = rpc_id;
  answer["error"] = Json{{"code", code}, {"message", message}};
  (void)acp_send(session, answer);
}

// ---- events

void emit_ui_event(const std::function<void(std::string_view, const Json&)>& emit, std::string_view name,
                   const Json& payload) {
  // A payload that fails the check is logged and not emitted; one that passes goes out in the form
  // the check returned.
  CheckedEvent checked = check_acp_event(name, payload);
  if (!checked.payload) {
    log_line("", "%s", checked.diagnostic.c_str());
    return;
  }
  if (emit) emit(name, *checked.payload);
}

void emit_agent_event(AcpSession& session, Json event, std::optional<Json> raw) {
  // Stays null for events emitted before the agent has a session id.
  Json sid = nullptr;
  {
    std::lock_guard lk(session.session_id_mu);
    if (session.agent_session_id) sid = *session.agent_session_id;
  }
  Json envelope = Json::object();
  envelope["ws_session"] = session.ws_session;
  envelope["agent_session_id"] = std::move(sid);
  envelope["agent"] = session.agent;
  envelope["driver"] = "acp";
  envelope["event"] = std::move(event);
  envelope["raw"] = raw ? std::move(*raw) : Json(nullptr);
  if (session.emit) session.emit(events::agent_event, envelope);
}

// ---- reading

void read_agent_output(const SessionPtr& session, UniqueFd output, const AgentRequestHandler& on_request) {
  std::string line;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      // A message may span several reads: the piece after the last newline waits in line until the
      // rest arrives.
      line.append(buf + start, i - start);
      handle_line(session, line, on_request);
      line.clear();
      start = i + 1;
    }
    line.append(buf + start, static_cast<size_t>(n) - start);
  }
  if (!line.empty()) handle_line(session, line, on_request);
  output.reset();

  // Set before the slots are swapped out, so that a request registering later fails at sending
  // instead of waiting for a reader that has stopped.
  session->ended.store(true);
  std::map<uint64_t, std::shared_ptr<AnswerSlot>> waiting;
  {
    std::lock_guard lk(session->answers_mu);
    waiting.swap(session->pending_answers);
  }
  for (auto& [id, slot] : waiting) slot->close();

  // The commands the agent left running end with it; their entries stay,
  // so a late output or exit question still finds them.
  std::vector<std::shared_ptr<AcpTerminal>> open;
  {
    std::lock_guard lk(session->terminals_mu);
    for (const auto& [id, terminal] : session->terminals) open.push_back(terminal);
  }
  for (const auto& terminal : open) kill_terminal_process(*terminal);

  emit_agent_event(*session, Json{{"type", "exit"}, {"reason", exit_reason(*session)}});

  // A replaced session must not report the end of its successor, which shares its ws_session. The
  // hook is copied and called outside the lock, so it may itself set a new hook.
  if (is_current_session(*session)) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(g_hook_mu);
      hook = ended_hook();
    }
    if (hook) hook(session->ws_session);
  }
}

void stderr_tail_reader(const SessionPtr& session, UniqueFd err) {
  std::string pending;
  char buf[8192];
  auto keep = [&](std::string line) {
    std::lock_guard lk(session->stderr_mu);
    session->stderr_tail.push_back(process::utf8_lossy(line));
    while (session->stderr_tail.size() > kStderrTailLines) session->stderr_tail.pop_front();
  };
  while (true) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Drops the carriage return of a CRLF ending: for "abc\r\n" the newline is at 4 and 3
      // characters are kept. The nl > 0 test protects the index on an empty line.
      keep(pending.substr(0, nl > 0 && pending[nl - 1] == '\r' ? nl - 1 : nl));
      pending.erase(0, nl + 1);
    }
    // A line without an end is kept in pieces rather than grown without bound.
    if (pending.size() > 65536) {
      keep(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) keep(pending);
}

// Picks the newest line of the kept error output that is not blank, as the last words before an
// exit usually explain it.
std::string exit_reason(AcpSession& session) {
  std::lock_guard lk(session.stderr_mu);
  for (auto it = session.stderr_tail.rbegin(); it != session.stderr_tail.rend(); ++it) {
    std::string_view line = text::trim(*it);
    if (!line.empty()) return "The agent has ended: " + std::string(line);
  }
  return "The agent has ended.";
}

// Builds the sentence from the message plus the details, or plain text data, then adds a prefix
// when structured fields show a sign-in, billing or rate problem that the text matchers do not
// recognise. Message "Denied" with data.status "401" becomes "authentication_failed: Denied" if
// match_auth_failure misses "Denied".
std::string answer_error_text(const Json& error) {
  std::string text = "error";
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) text = m->get<std::string>();
  }
  const Json* details = value_at(error, "/data/details");
  const Json* data = value_at(error, "/data");
  if (details && details->is_string() && !details->get<std::string>().empty())
    text += ": " + details->get<std::string>();
  else if (data && data->is_string() && !data->get<std::string>().empty()) text += ": " + data->get<std::string>();

  const Json* statuses[] = {value_at(error, "/data/status"), value_at(error, "/data/statusCode"),
                            value_at(error, "/data/httpStatus"), value_at(error, "/data/error/status")};
  std::vector<std::string> codes;
  for (const char* p : {"/data/code", "/data/type", "/data/error/type", "/data/error/code"}) {
    const Json* v = value_at(error, p);
    if (v && v->is_string()) codes.push_back(lower_ascii(v->get<std::string>()));
  }
  auto any_status = [&](long n) {
    for (const Json* s : statuses)
      if (status_equals(s, n)) return true;
    return false;
  };
  auto any_code = [&](std::initializer_list<std::string_view> names) {
    for (const auto& c : codes)
      for (auto n : names)
        if (c == n) return true;
    return false;
  };
  std::optional<std::string> kind;
  // Sign-in is tested before billing, and both before the rate limit, so an error showing several
  // signs gets one prefix at most.
  if (any_status(401) || any_code({"authentication_failed", "authentication_error", "invalid_api_key"}))
    kind = "authentication_failed";
  else if (any_code({"insufficient_quota", "billing_error"})) kind = "billing_error";
  if (kind && !agent_events::match_auth_failure(text)) return *kind + ": " + text;

  const Json* code = error.is_object() && error.contains("code") ? &error.at("code") : nullptr;
  bool rate = status_equals(code, 429) || any_status(429) ||
              any_code({"rate_limit", "rate_limit_error", "usage_limit", "resource_exhausted", "rate_limit_exceeded"});
  if (rate && !agent_events::match_usage_limit(text)) return "Rate limit: " + text;
  return text;
}

void record_current_mode(AcpSession& session, const std::string& mode_id) {
  std::lock_guard lk(session.modes_mu);
  // Does nothing until modes holds an object; the other mode data stays as it was.
  if (session.modes.is_object()) session.modes["currentModeId"] = mode_id;
}

// Replaces the previous hook; an empty function turns the notice off.
void set_session_ended_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(g_hook_mu);
  ended_hook() = std::move(hook);
}

}  // namespace ondrel::acp
