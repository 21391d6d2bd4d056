#include "features/side_chat/side_chat.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/channel.hpp"
#include "base/named_thread.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/access/agent_access.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStopped = "Stopped before an answer.";
constexpr const char* kNoAnswer = "The side conversation gave no answer.";
constexpr auto kOutputWait = std::chrono::seconds(5);

struct SideRecord {
  std::vector<std::string> sources;
  std::vector<std::string> copies;
  std::vector<uint64_t> stopped;
  uint64_t stamp = 0;
};

struct RunningSideTurn {
  uint64_t turn = 0;
  process::Child child;
};

// Lock order: running turns first when both are held.
std::mutex g_running_mu;
std::map<std::string, RunningSideTurn> g_running;
// The application is ending: a turn whose program started meanwhile is
// ended as it registers.
bool g_all_stopped = false;
std::mutex g_records_mu;
std::map<std::string, SideRecord> g_records;
std::atomic<uint64_t> g_stamp{0};

// The record of a side conversation, made when missing (the least recently
// touched one goes when the table is full), with a new stamp. The records
// lock is held.
SideRecord& touch_record(const std::string& side_id) {
  auto it = g_records.find(side_id);
  if (it == g_records.end()) {
    if (g_records.size() >= kMaxSideRecords) {
      auto oldest = g_records.begin();
      for (auto r = g_records.begin(); r != g_records.end(); ++r)
        if (r->second.stamp < oldest->second.stamp) oldest = r;
      g_records.erase(oldest);
    }
    it = g_records.emplace(side_id, SideRecord{}).first;
  }
  it->second.stamp = ++g_stamp;
  return it->second;
}

// The whole group first (whatever the agent started), then the process.
void kill_side_process(process::Child& child) {
  if (child.pid() > 1) child.kill_group(SIGKILL);
  if (!child.wait_for(std::chrono::seconds(5))) child.detach();
}

SideError refused(std::string m) { return {SideError::Kind::Refused, std::move(m)}; }
SideError failed(std::string m) { return {SideError::Kind::Failed, std::move(m)}; }
SideError stopped() { return {SideError::Kind::Stopped, kStopped}; }

void record_side_source(const std::string& side_id, const std::string& sid) {
  std::lock_guard lk(g_records_mu);
  SideRecord& r = touch_record(side_id);
  if (std::find(r.sources.begin(), r.sources.end(), sid) == r.sources.end() && r.sources.size() >= kMaxSideListItems)
    r.copies.clear();
  std::erase(r.copies, sid);
  remember_recent(r.sources, sid);
}

void record_side_answer(const SideAskRequest& q, SideAnswer& a) {
  if (q.fork) record_side_source(q.side_id, q.resume_sid);
  if (!a.session_id) return;
  std::lock_guard lk(g_records_mu);
  bool own_source = false;
  if (auto it = g_records.find(q.side_id); it != g_records.end()) {
    const auto& s = it->second.sources;
    own_source = std::find(s.begin(), s.end(), *a.session_id) != s.end();
  }
  if (own_source || a.is_error || (q.fork && *a.session_id == q.resume_sid)) {
    a.session_id.reset();
    return;
  }
  remember_recent(touch_record(q.side_id).copies, *a.session_id);
}

// True when the turn may run; a turn stopped in advance is ended here, and
// so is the turn this one replaces.
bool register_side_turn(const std::string& side_id, uint64_t turn, process::Child child) {
  std::optional<process::Child> to_end;
  bool may_run = true;
  {
    std::lock_guard run_lk(g_running_mu);
    {
      std::lock_guard rec_lk(g_records_mu);
      SideRecord& r = touch_record(side_id);
      may_run = std::find(r.stopped.begin(), r.stopped.end(), turn) == r.stopped.end();
      std::erase_if(r.stopped, [&](uint64_t t) { return t <= turn; });
    }
    if (!may_run || g_all_stopped) {
      may_run = false;
      to_end = std::move(child);
    } else if (auto it = g_running.find(side_id); it != g_running.end()) {
      to_end = std::move(it->second.child);
      it->second = RunningSideTurn{turn, std::move(child)};
    } else {
      g_running.emplace(side_id, RunningSideTurn{turn, std::move(child)});
    }
  }
  // Ending waits for the process: outside the lock.
  if (to_end) kill_side_process(*to_end);
  return may_run;
}

struct PollResult {
  enum class Kind { Running, Gone, Error, Exited };
  Kind kind;
  std::string error;
  process::ExitStatus status;
};

PollResult poll_side_turn(const std::string& side_id, uint64_t turn) {
  std::optional<process::Child> ended;
  PollResult result{PollResult::Kind::Running, {}, {}};
  {
    std::lock_guard lk(g_running_mu);
    auto it = g_running.find(side_id);
    if (it == g_running.end() || it->second.turn != turn) return {PollResult::Kind::Gone, {}, {}};
    process::Child& child = it->second.child;
    // Looked at without reaping, so the group can still be ended while the
    // exited process holds its id.
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return result;
    if (r == 0 && child.pid() > 1) ::kill(-child.pid(), SIGKILL);
    auto status = child.try_wait();
    if (status && !*status) return result;
    ended = std::move(child);
    g_running.erase(it);
    if (status) {
      result = {PollResult::Kind::Exited, {}, **status};
      return result;
    }
    result = {PollResult::Kind::Error, status.error().sentence, {}};
  }
  kill_side_process(*ended);
  return result;
}

// Reads a pipe to its end (a read error ends the text there) and sends the text.
void read_all(UniqueFd pipe, Sender<std::string> to) {
  std::string kept;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept.append(buf, static_cast<size_t>(n));
  }
  pipe.reset();
  to.send(text::utf8_lossy(kept));
}

std::string take_text(Receiver<std::string>& rx) {
  auto item = rx.recv_for(kOutputWait);
  return item.value.value_or(std::string());
}

bool all_hex_or_dash(std::string_view id) {
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

}  // namespace

bool is_side_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!text::is_ascii_alnum(static_cast<char>(c)) && c != '_' && c != '-') return false;
  return true;
}

bool is_conversation_id(std::string_view id) { return id.size() == 36 && all_hex_or_dash(id); }

namespace {

std::optional<std::string> find_claude_on_login_path() { return find_program_on_path("claude"); }

// The login PATH and, with a data folder, the model access of a helper run
// (through the companion proxy when it runs or can be started).
std::vector<std::pair<std::string, std::string>> side_env(const fs::path& data_dir) {
  std::vector<std::pair<std::string, std::string>> env;
  if (auto path = login_search_path()) env.emplace_back("PATH", *path);
  if (data_dir.empty()) return env;
  for (auto& [k, v] : agent_access_env(data_dir, "claude", static_cast<uint8_t>(AccessMode::HelperOnly)))
    env.emplace_back(k, v);
  return env;
}

}  // namespace

SideTurnSetup default_side_setup(const fs::path& data_dir) {
  SideTurnSetup s;
  s.find_claude = find_claude_on_login_path;
  s.extra_env = [data_dir] { return side_env(data_dir); };
  return s;
}

std::vector<std::string> side_turn_args(const std::string& resume_sid, bool fork) {
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "json",
                                "--permission-mode",
                                "plan",
                                "--tools=Read,Grep,Glob",
                                "--strict-mcp-config",
                                "--mcp-config=" + json::dump(Json{{"mcpServers", Json::object()}}),
                                "--permission-prompts",
                                "none",
                                "--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash",
                                "--disable-slash-commands",
                                "--resume=" + resume_sid};
  if (fork) a.push_back("--fork-session");
  return a;
}

std::expected<SideAnswer, std::string> parse_side_answer(std::string_view output) {
  std::optional<Json> doc;
  if (auto whole = json::parse(text::trim(output))) {
    doc = std::move(*whole);
  } else {
    std::string_view rest = output;
    while (!rest.empty() && !doc) {
      size_t lf = rest.rfind('\n', rest.size() - 1);
      std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(0, lf);
      if (auto v = json::parse(text::trim(line)); v && !text::trim(line).empty()) doc = std::move(*v);
    }
  }
  if (!doc) return std::unexpected(kNoAnswer);
  const Json* result = nullptr;
  if (doc->is_object()) {
    result = &*doc;
  } else if (doc->is_array()) {
    for (auto it = doc->rbegin(); it != doc->rend(); ++it)
      if (it->is_object() && it->value("type", Json()) == Json("result")) {
        result = &*it;
        break;
      }
  }
  if (!result) return std::unexpected(kNoAnswer);
  SideAnswer a;
  if (auto r = result->find("result"); r != result->end() && r->is_string()) a.text = text::trim(r->get<std::string>());
  a.is_error = result->value("is_error", Json()) == Json(true);
  if (auto st = result->find("subtype");
      st != result->end() && st->is_string() && st->get<std::string>().starts_with("error"))
    a.is_error = true;
  if (auto sid = result->find("session_id");
      sid != result->end() && sid->is_string() && is_conversation_id(sid->get<std::string>()))
    a.session_id = text::ascii_lower(sid->get<std::string>());
  if (a.text.empty() && !a.is_error) return std::unexpected("The side conversation gave an empty answer.");
  return a;
}

std::string side_failure_message(std::string_view stderr_text, const process::ExitStatus& status) {
  std::string t = text::ascii_lower(stderr_text);
  if (t.find("no conversation found") != std::string::npos)
    return "The session's conversation is not on this computer any more, so a side conversation cannot start from it.";
  for (const char* s : {"not logged in", "please run /login", "invalid api key"})
    if (t.find(s) != std::string::npos) return "Claude Code is not signed in on this computer.";
  for (const char* s : {"usage limit", "rate limit"})
    if (t.find(s) != std::string::npos) return "Claude Code's usage limit is reached. Try again later.";
  if (status.exited) return "Claude Code ended without an answer (exit code " + std::to_string(status.code) + ").";
  return "Claude Code ended without an answer.";
}

std::expected<SideAnswer, SideError> run_side_turn(SideAskRequest q, const SideTurnSetup& setup) {
  if (!is_side_id(q.side_id)) return std::unexpected(refused("This side conversation has no valid id."));
  if (!is_conversation_id(q.resume_sid))
    return std::unexpected(refused("This session has no Claude Code conversation to start from yet."));
  q.resume_sid = text::ascii_lower(q.resume_sid);
  if (!q.fork) {
    std::lock_guard lk(g_records_mu);
    auto it = g_records.find(q.side_id);
    bool own_copy = it != g_records.end() &&
                    std::find(it->second.sources.begin(), it->second.sources.end(), q.resume_sid) ==
                        it->second.sources.end() &&
                    std::find(it->second.copies.begin(), it->second.copies.end(), q.resume_sid) !=
                        it->second.copies.end();
    if (!own_copy)
      return std::unexpected(
          refused("A side conversation only continues its own copy of the session, never the session itself."));
  }
  q.question = std::string(text::trim(q.question));
  if (q.question.empty()) return std::unexpected(refused("Write a question first."));
  if (q.question.size() > kMaxSideQuestionBytes)
    return std::unexpected(refused("The question is too long for a side conversation."));
  std::error_code ec;
  if (!fs::is_directory(q.cwd, ec)) return std::unexpected(refused("The session's folder is gone: " + q.cwd));
  if (q.fork) record_side_source(q.side_id, q.resume_sid);

  auto program = setup.find_claude ? setup.find_claude() : find_claude_on_login_path();
  if (!program)
    return std::unexpected(failed("Claude Code is not installed on this computer (claude is not on the PATH)."));
  auto cmd = process::Command::argv(*program, side_turn_args(q.resume_sid, q.fork));
  cmd.in(q.cwd);
  for (auto& [k, v] : setup.extra_env ? setup.extra_env() : side_env({})) cmd.env(k, v);
  auto started = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!started) return std::unexpected(failed("The side conversation could not start: " + started.error().sentence));
  process::Child child = std::move(*started);
  if (!child.stdin_pipe() || !child.stdout_pipe() || !child.stderr_pipe()) {
    kill_side_process(child);
    return std::unexpected(failed("The side conversation could not start."));
  }
  UniqueFd in = std::move(child.stdin_pipe());
  UniqueFd out = std::move(child.stdout_pipe());
  UniqueFd err = std::move(child.stderr_pipe());
  if (!register_side_turn(q.side_id, q.turn, std::move(child))) return std::unexpected(stopped());

  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [err_tx, err_rx] = make_channel<std::string>();
  const bool helpers =
      start_named_thread("", [in = std::move(in),
                              text = q.question]() mutable { process::feed_stdin(std::move(in), std::move(text)); }) &&
      start_named_thread("", [out = std::move(out),
                              tx = std::move(out_tx)]() mutable { read_all(std::move(out), std::move(tx)); }) &&
      start_named_thread("", [err = std::move(err), tx = std::move(err_tx)]() mutable {
        read_all(std::move(err), std::move(tx));
      });
  if (!helpers) {
    // Without its helpers the turn could never be read: it is ended now.
    stop_side_turn(q.side_id, q.turn);
    return std::unexpected(failed("The side conversation could not start."));
  }

  const auto start = std::chrono::steady_clock::now();
  process::ExitStatus status;
  for (;;) {
    auto polled = poll_side_turn(q.side_id, q.turn);
    if (polled.kind == PollResult::Kind::Gone) return std::unexpected(stopped());
    if (polled.kind == PollResult::Kind::Error)
      return std::unexpected(failed("The side conversation could not be watched: " + polled.error));
    if (polled.kind == PollResult::Kind::Exited) {
      status = polled.status;
      break;
    }
    if (std::chrono::steady_clock::now() - start > setup.time_limit) {
      stop_side_turn(q.side_id, q.turn);
      return std::unexpected(failed("The side conversation took longer than 10 minutes and was ended."));
    }
    std::this_thread::sleep_for(setup.poll_every);
  }
  std::string output = take_text(out_rx);
  std::string errors = take_text(err_rx);
  auto answer = parse_side_answer(output);
  if (answer) {
    record_side_answer(q, *answer);
    return std::move(*answer);
  }
  if (status.exited && status.code == 0) return std::unexpected(failed(answer.error()));
  return std::unexpected(failed(side_failure_message(errors, status)));
}

bool stop_side_turn(const std::string& side_id, std::optional<uint64_t> turn) {
  std::optional<process::Child> ended;
  {
    std::lock_guard run_lk(g_running_mu);
    auto it = g_running.find(side_id);
    if (it != g_running.end() && (!turn || *turn == it->second.turn)) {
      ended = std::move(it->second.child);
      g_running.erase(it);
    } else if (turn && is_side_id(side_id)) {
      std::lock_guard rec_lk(g_records_mu);
      remember_recent(touch_record(side_id).stopped, *turn);
    }
  }
  if (!ended) return false;
  kill_side_process(*ended);
  return true;
}

void stop_all_side_turns() {
  std::vector<process::Child> all;
  {
    std::lock_guard lk(g_running_mu);
    g_all_stopped = true;
    for (auto& [id, t] : g_running) all.push_back(std::move(t.child));
    g_running.clear();
  }
  for (auto& c : all) kill_side_process(c);
}

Json side_answer_json(const SideAnswer& a) { return write_record(a); }

Json side_error_json(const SideError& e) {
  Json out = Json::object();
  out["kind"] = e.kind == SideError::Kind::Refused   ? "refused"
                : e.kind == SideError::Kind::Stopped ? "stopped"
                                                     : "failed";
  out["message"] = e.message;
  return out;
}

void reset_side_tables_for_tests() {
  stop_all_side_turns();
  {
    std::lock_guard lk(g_running_mu);
    g_all_stopped = false;
  }
  std::lock_guard lk(g_records_mu);
  g_records.clear();
}

bool has_side_record_for_tests(const std::string& side_id) {
  std::lock_guard lk(g_records_mu);
  return g_records.contains(side_id);
}

}  // namespace ondrel
