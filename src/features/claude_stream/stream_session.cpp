// Starting, reading, stopping and interrupting Claude stream sessions, and
// the process-wide table that holds them.
#include "features/claude_stream/stream_session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/agent_events/limit_texts.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/plugins/rows.hpp"

extern char** environ;

namespace ondrel::claude_stream {

namespace {

// Guards table() and is held only to look up or change entries. Stopping a session, polling its
// child and emitting events happen after it is released.
std::mutex g_table_mu;
std::map<std::string, SessionPtr>& table() {
  static std::map<std::string, SessionPtr> sessions;
  return sessions;
}

constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr auto kErrorsGrace = std::chrono::seconds(2);

// Applies to inherited variables only; a name removed here can still be set through the launch's
// own env. CLAUDECODE has no underscore, so the prefix test does not cover it.
bool removed_from_child_env(std::string_view name) {
  if (name.starts_with("CLAUDE_")) return name != "CLAUDE_CONFIG_DIR";
  return name == "CLAUDECODE" || name == "ONDREL_ACTIVE" || name == "ONDREL_WRAPPED" || name == "ONDREL_EXEC_DEPTH" ||
         name == "ONDREL_SESSION_ID";
}

// Replaces the first entry of that name or appends a new one. The test for '=' right after the
// name keeps PATH from matching PATHEXT=x.
void set_entry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  for (auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = name + "=" + value;
      return;
    }
  env.push_back(name + "=" + value);
}

// Asks the whole group to end with SIGTERM, waits up to kStopGrace, then kills what is left. A pid
// of 0 or 1 must not get through: kill(0) signals this program's own group and kill(-1) every
// process it may signal.
void end_process_group(const SessionPtr& s, pid_t pid) {
  if (pid < 2) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    bool exited = false;
    // Only tries the lock, since another thread may be busy reaping the child; a missed poll is
    // made up for 50 ms later.
    if (std::unique_lock lock(s->child_mu, std::try_to_lock); lock.owns_lock()) {
      auto state = s->child.try_wait();
      exited = state && state->has_value();
    }
    if (exited) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  // Signal 0 only asks whether the group still has a member, so a descendant that outlived Claude
  // itself is killed too.
  if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
}

}  // namespace

// Standard error, line by line into the tail, up to the first line that is
// not UTF-8 text. It reads on to the end all the same: closing the pipe
// early would end Claude with SIGPIPE.
void read_stream_errors(const SessionPtr& s, UniqueFd fd) {
  std::string pending;
  char buf[8192];
  bool recording = true;
  auto push = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (recording && !text::is_valid_utf8(line)) recording = false;
    if (recording) push_stderr_line(*s, std::string(line));
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      push(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    // A line without an end is kept whole only up to the tail's use for it,
    // from the first character that starts within that last part.
    if (pending.size() > kErrorLineKept) {
      std::size_t cut = pending.size() - kErrorLineKept;
      // Bytes of the form 10xxxxxx continue a character, and UTF-8 has at most three of them in a
      // row. A cut that lands on the second byte of E2 82 AC moves on past AC.
      for (int k = 0; k < 3 && cut < pending.size() && (static_cast<unsigned char>(pending[cut]) & 0xC0) == 0x80; ++k)
        ++cut;
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) push(pending);
  // end_of_session waits under tail_mu for this flag, so it changes under the same lock, after the
  // last line has been pushed.
  std::lock_guard lock(s->tail_mu);
  s->reading_errors = false;
  s->errors_read.notify_all();
}

namespace {

// Output that is not JSON joins the standard error tail, so a plain-text complaint from Claude can
// still explain a failed start or an early end.
void handle_line_bytes(const SessionPtr& s, std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  std::string_view t = text::trim(text);
  if (t.empty()) return;
  auto parsed = json::parse(t);
  if (!parsed) {
    push_stderr_line(*s, std::string(t));
    return;
  }
  handle_stream_line(s, *parsed);
}

// Runs on the reader thread once the output has closed. Callers waiting for a control answer are
// released first, because the waits for the exit and for the last error lines can take time. The
// exit event comes last.
void end_of_session(const SessionPtr& s) {
  s->ended.store(true);
  drop_queued_messages(*s);
  {
    std::lock_guard lock(s->requests_mu);
    // set_value throws if the promise already has its answer; catching it per entry lets the
    // remaining waiters be released too.
    for (auto& [id, waiting] : s->pending_requests) try {
        waiting->set_value(std::unexpected(std::string("Claude has ended.")));
      } catch (const std::future_error&) {
      }
    s->pending_requests.clear();
  }
  std::optional<process::ExitStatus> status;
  bool exited = false;
  {
    std::lock_guard lock(s->child_mu);
    auto state = s->child.try_wait();
    // A poll that fails counts as exited, so the wait below is skipped.
    exited = !state || state->has_value();
  }
  // The wait for the exit happens outside the lock, so that a poll of the
  // child never waits for it; the lock is taken again only to reap.
  if (const pid_t pid = s->pid.load(); !exited && pid > 0) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status uncollected, so child.wait() can still fetch it under the
    // lock. Until then the pid cannot be given to another process.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(s->child_mu);
    if (s->child.pid() > 0) status = s->child.wait();
  }
  {
    // The program's last words on standard error explain its end; a
    // descendant that keeps the pipe open is not waited for long.
    std::unique_lock lock(s->tail_mu);
    s->errors_read.wait_for(lock, kErrorsGrace, [&] { return !s->reading_errors; });
  }
  std::string tail(text::trim(plugins::redact_secrets(stderr_tail_text(*s))));
  // Ending in the middle of a turn is a failure even with code 0, whereas code 0 between turns is
  // a normal end.
  const bool turn_was_running = s->turn_running.exchange(false);
  const bool failed = turn_was_running || (status && status->exited && status->code != 0);
  if (failed && !tail.empty()) {
    emit_stream_event(*s, classify_stream_error("", tail, agent_events::agent_provider_name(s->agent)));
    if (turn_was_running) emit_stream_event(*s, events::turn_end(std::string("error")));
  }
  {
    std::lock_guard lock(g_table_mu);
    auto it = table().find(s->id);
    // Another session may have taken over this id in the meantime, and its entry must stay.
    if (it != table().end() && it->second == s) table().erase(it);
  }
  std::optional<std::string> reason;
  // A program that did not exit by itself, for example one ended by a signal, leaves the reason
  // null.
  if (status && status->exited) reason = "exit " + std::to_string(status->code);
  emit_stream_event(*s, events::exit(reason));
}

}  // namespace

// Takes over the descriptor and puts lines together across reads, since a line may span many
// 8192-byte pieces and one piece may hold many lines. It handles each line in order on this thread
// and finishes with end_of_session.
void read_stream_output(const SessionPtr& s, UniqueFd fd) {
  std::string line;
  bool skipping = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buf, static_cast<std::size_t>(n));
    while (!piece.empty()) {
      auto nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      // Checked before appending, so the line never grows past kMaxLineBytes. The part already
      // gathered is dropped, and the rest is read and thrown away up to the next line break.
      if (!skipping && line.size() + part.size() > kMaxLineBytes) {
        line.clear();
        line.shrink_to_fit();
        skipping = true;
      }
      if (!skipping) line.append(part);
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
      if (skipping) {
        push_stderr_line(*s, "(a line longer than 64 MB was skipped)");
        skipping = false;
      } else {
        handle_line_bytes(s, line);
      }
      line.clear();
    }
  }
  // The output may end without a line break; what is left is still handled as a line.
  if (skipping) push_stderr_line(*s, "(a line longer than 64 MB was skipped)");
  else if (!line.empty()) handle_line_bytes(s, line);
  end_of_session(s);
}

// The first match wins, written either as two arguments or with '='. A flag at the very end
// without a value gives the empty string, the same as no flag.
std::string permission_mode_from_argv(const std::vector<std::string>& argv) {
  constexpr std::string_view kFlag = "--permission-mode";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == kFlag && i + 1 < argv.size()) return argv[i + 1];
    if (a.size() > kFlag.size() && a.starts_with(kFlag) && a[kFlag.size()] == '=')
      return std::string(a.substr(kFlag.size() + 1));
  }
  return {};
}

// Later settings win: the inherited variables, then the search path, then the session id, then the
// launch's env, which can therefore replace any of them. Inherited entries without '=' are
// dropped.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const std::string& id,
                                           const std::optional<std::string>& search_path,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (const auto& e : inherited) {
    auto eq = e.find('=');
    if (eq == std::string::npos || removed_from_child_env(std::string_view(e).substr(0, eq))) continue;
    out.push_back(e);
  }
  if (search_path) set_entry(out, "PATH", *search_path);
  set_entry(out, "ONDREL_WS_SESSION", id);
  for (const auto& [name, value] : env) set_entry(out, name, value);
  return out;
}

// Starts the process, then its readers, registers the session and waits for Claude to answer
// "initialize" before reporting success. A failure after the spawn also stops the process.
std::expected<StartedStream, std::string> start_stream_session(StreamLaunch launch, Sink sink) {
  if (launch.argv.empty()) return std::unexpected(std::string("No command to start."));
  // Ends an earlier session with this id before its successor starts.
  take_stream_session(launch.id);

  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  process::Command cmd;
  cmd.program = launch.argv[0];
  cmd.args.assign(launch.argv.begin() + 1, launch.argv.end());
  cmd.clear_env = true;
  // The person's login PATH: a desktop launcher gives the application a
  // shorter one than her shell, and Claude's commands look programs up there.
  for (const auto& entry : child_environment(inherited, launch.id, login_search_path(), launch.env)) {
    auto eq = entry.find('=');
    cmd.set_env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  if (!launch.cwd.empty()) cmd.cwd = launch.cwd;
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child) return std::unexpected(launch.argv[0] + ": " + child.error().sentence);
  if (!child->stdin_pipe()) return std::unexpected(std::string("no stdin"));
  if (!child->stdout_pipe()) return std::unexpected(std::string("no stdout"));

  auto s = std::make_shared<StreamSession>();
  s->id = launch.id;
  s->agent = launch.agent;
  s->cwd = launch.cwd;
  s->sink = std::move(sink);
  s->claude_session_id = launch.claude_session_id;
  s->permission_mode = permission_mode_from_argv(launch.argv);
  s->stdin_pipe = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  const pid_t pid = child->pid();
  s->pid.store(pid);
  s->child = std::move(*child);

  // UniqueFd can only be moved, which would make the closure impossible to copy; the shared
  // pointer keeps it copyable.
  auto out_fd = std::make_shared<UniqueFd>(std::move(out));
  // Must run before the "initialize" request below, because the answer arrives through this
  // reader.
  if (auto reader = start_named_thread("claude-read-" + s->id,
                                       [s, out_fd] { read_stream_output(s, std::move(*out_fd)); });
      !reader) {
    // No reader: nothing would ever see the program's output, so it is
    // ended rather than left running unseen.
    stop_stream_session(s);
    return std::unexpected(reader.error());
  }
  if (err) {
    // Set before the thread starts, since the thread clears it when done. If no thread starts it
    // is cleared here, and end_of_session does not wait for error lines that nobody reads.
    s->reading_errors = true;
    auto err_fd = std::make_shared<UniqueFd>(std::move(err));
    if (!run_detached("claude-err-" + s->id, [s, err_fd] { read_stream_errors(s, std::move(*err_fd)); })) {
      std::lock_guard lock(s->tail_mu);
      s->reading_errors = false;
    }
  }
  SessionPtr replaced;
  {
    std::lock_guard lock(g_table_mu);
    auto& slot = table()[s->id];
    // Two starts with the same id can both get past the first take_stream_session. The later one
    // keeps the place, and the other is stopped once the table lock is free.
    if (slot && slot != s) replaced = slot;
    slot = s;
  }
  if (replaced) stop_stream_session(replaced);

  Json init = Json::object();
  init["subtype"] = "initialize";
  if (auto answer = send_control_request(*s, std::move(init)); !answer) {
    // Claude's own words on standard error say more than a failed request does, so they are
    // preferred, with secrets redacted. They are read before the session is taken down.
    std::string tail(text::trim(plugins::redact_secrets(stderr_tail_text(*s))));
    take_stream_session(s->id);
    return std::unexpected("Claude did not start: " + (tail.empty() ? answer.error() : tail));
  }
  emit_stream_event(*s, events::session_start(launch.claude_session_id));
  StartedStream started{launch.claude_session_id, static_cast<std::uint32_t>(pid)};
  if (launch.prompt) {
    std::string first(text::trim(*launch.prompt));
    // A first message that cannot be sent fails the start, but Claude is
    // running and stays registered: the person can write again in its chat.
    if (!first.empty())
      if (auto sent = queue_or_send_user_message(s, first, launch.files); !sent)
        started.first_message_failed = sent.error();
  }
  return started;
}

// The caller gets a share in the session, which therefore stays valid after its entry has left the
// table.
std::expected<SessionPtr, std::string> find_stream_session(const std::string& id) {
  std::lock_guard lock(g_table_mu);
  auto it = table().find(id);
  if (it == table().end()) return std::unexpected(std::string("This Claude session is not running."));
  return it->second;
}

// The entry is moved out under the lock and stopped after it. An unknown id is no error.
void take_stream_session(const std::string& id) {
  SessionPtr taken;
  {
    std::lock_guard lock(g_table_mu);
    auto it = table().find(id);
    if (it == table().end()) return;
    taken = std::move(it->second);
    table().erase(it);
  }
  stop_stream_session(taken);
}

// The pid makes sure that a caller who means an older process does not stop a newer session under
// the same id.
void take_stream_session_if(const std::string& id, std::uint32_t pid) {
  SessionPtr taken;
  {
    std::lock_guard lock(g_table_mu);
    auto it = table().find(id);
    if (it == table().end() || static_cast<std::uint32_t>(it->second->pid.load()) != pid) return;
    taken = std::move(it->second);
    table().erase(it);
  }
  stop_stream_session(taken);
}

bool stream_session_running(const std::string& id) {
  SessionPtr s;
  {
    std::lock_guard lock(g_table_mu);
    auto it = table().find(id);
    if (it == table().end()) return false;
    s = it->second;
  }
  std::lock_guard lock(s->child_mu);
  auto state = s->child.try_wait();
  // A poll that fails counts as still running here, the opposite of the choice in end_of_session.
  return !state || !state->has_value();
}

// Returns without waiting, as ending the group can take the full grace period. The captured
// pointer keeps the session alive until the thread is done.
void stop_stream_session(const SessionPtr& s) {
  s->ended.store(true);
  const pid_t pid = s->pid.load();
  // The tokens its process was given end with it.
  revoke_process_tokens(s->id, static_cast<uint32_t>(pid));
  run_detached("claude-stop-" + s->id, [s, pid] { end_process_group(s, pid); });
}

std::expected<void, std::string> interrupt_stream_turn(const std::string& id) {
  auto s = TRY(find_stream_session(id));
  // Set before the interrupt is sent, so that end_turn finds it when the result arrives. With no
  // turn running it stays unset; otherwise it would hold back the queue after a later turn.
  if (s->turn_running.load()) s->stop_requested.store(true);
  // The ids are copied and the prompts cleared under the lock, and the denials are written after
  // it, so a slow pipe does not keep prompts_mu locked.
  std::vector<std::string> open;
  {
    std::lock_guard lock(s->prompts_mu);
    for (const auto& [rid, prompt] : s->pending_prompts) open.push_back(rid);
    s->pending_prompts.clear();
  }
  for (const auto& rid : open) {
    Json body = Json::object();
    body["behavior"] = "deny";
    body["message"] = "The person stopped the turn.";
    body["interrupt"] = true;
    (void)send_control_response(*s, rid, std::move(body));
  }
  Json request = Json::object();
  request["subtype"] = "interrupt";
  TRY(send_control_request(*s, std::move(request)));
  return {};
}

// No value means that there is no running stream session with this id. An error means the input
// was refused or no thread could start. Success says only that the interrupt is under way; its own
// failure goes to standard error.
std::optional<std::expected<void, std::string>> write_to_stream_session(const std::string& id, std::string_view data) {
  // A session whose program has exited is no stream session for typed
  // input, even while its reader is still finishing.
  if (!stream_session_running(id)) return std::nullopt;
  // Only a lone Escape byte is taken. An arrow key sends more bytes, such as Escape followed by
  // "[A", and is refused like other typing.
  if (data != "\x1b") return std::unexpected(std::string("This Claude session has no terminal: write in its chat."));
  // The interrupt waits for the program's pipe; the person's key does not.
  auto started = start_named_thread("claude-cancel-" + id, [id] {
    if (auto done = interrupt_stream_turn(id); !done)
      std::fprintf(stderr, "[claude-stream] %s: pause: %s\n", id.c_str(), done.error().c_str());
  });
  if (!started) return std::unexpected(started.error());
  return std::expected<void, std::string>{};
}

}  // namespace ondrel::claude_stream
