/*
 * Runs the companion program for one call at a time and turns its output and exit status into
 * either a JSON answer or a JSON-RPC error. client_call builds the argument list, spawns the
 * child, waits for it and hands the result to client_call_answer, which picks the answer line and
 * judges it. A write needs a second step by the caller: check_write_answer compares the answer
 * with the path and byte count that were sent. The session is shared state, and its agent session
 * id and role policy are each copied out under their own mutex.
 */
#include "features/acp/client_calls.hpp"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/text.hpp"

namespace ondrel::acp {

namespace fs = std::filesystem;

// Builds the arguments common to the client calls; client_call appends the call's own arguments
// after them. A session without an agent id yet still passes an empty string after "--session",
// because leaving the value out would make "--agent" look like the session's value.
std::vector<std::string> client_call_args(AcpSession& session, const std::string& kind) {
  std::string sid;
  {
    // The lock covers just this copy, so it is released before the list is built and is not held
    // while a child process runs.
    std::lock_guard lk(session.session_id_mu);
    sid = session.agent_session_id.value_or("");
  }
  return {"client",
          kind,
          "--json",
          "--session",
          sid,
          "--agent",
          session.agent,
          "--project-root",
          process::utf8_lossy(session.project_root)};
}

// Words the end of a process for error messages. Code and signal are alternatives: the code is
// read only when the process exited by itself, otherwise the signal number is given with its name.
std::string exit_status_text(const process::ExitStatus& status) {
  if (status.exited) return "exit status: " + std::to_string(status.code);
  std::string text = "signal: " + std::to_string(status.signal) + " (";
  // sigabbrev_np returns the name without its "SIG" prefix, and null for a number it has no name
  // for, which includes the real-time signals. Those are named by their distance from SIGRTMIN:
  // where SIGRTMIN is 34, signal 36 reads "signal: 36 (SIGRTMIN+2)". SIGRTMIN can be a run-time
  // value in the C library, so it cannot serve as a case label. Any other number falls back to
  // "SIG" and the number.
  if (const char* abbrev = sigabbrev_np(status.signal)) text += "SIG" + std::string(abbrev);
  else if (status.signal >= SIGRTMIN && status.signal <= SIGRTMAX)
    text += "SIGRTMIN+" + std::to_string(status.signal - SIGRTMIN);
  else text += "SIG" + std::to_string(status.signal);
  return text + ")";
}

namespace {

// Maps the error code string from the tool's answer to the JSON-RPC number the agent gets. -32602
// is the standard "invalid params" and -32603 the standard "internal error"; -32000 and -32002 lie
// in the range JSON-RPC leaves to servers. An unknown string, and the "internal" that
// client_call_answer puts in for a missing code, end at -32603.
int code_of(const std::string& kind) {
  if (kind == "withheld" || kind == "forbidden" || kind == "no_project") return -32000;
  if (kind == "not_found") return -32002;
  if (kind == "too_large" || kind == "invalid_argument") return -32602;
  return -32603;
}

// Walks the output line by line and returns the first line that parses as JSON, so blank lines and
// plain text printed before the answer are skipped, and whatever follows the answer is ignored.
// Any JSON value counts, a bare number too, which is why the callers check is_object before they
// look for keys.
std::optional<Json> first_json_line(std::string_view output) {
  // The line views below point into this string, so it has to outlive the loop.
  std::string text = process::utf8_lossy(output);
  size_t start = 0;
  // The bound includes size() itself: after a final newline start equals the size, and that pass
  // sees one empty line, finds no further newline and breaks. Empty output takes the same path and
  // gives none.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    line = text::trim(line);
    if (!line.empty()) {
      // The last argument turns parse exceptions off; a line that is not JSON comes back as a
      // discarded value and the search goes on.
      Json value = Json::parse(line.begin(), line.end(), nullptr, false);
      if (!value.is_discarded()) return value;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Judges a finished run in a fixed order: no JSON line, then an error answer, then a bad end. The
// error answer comes before the exit status so that the tool's own reason reaches the agent even
// when the tool also exits with a failure code. For example,
// {"kind":"error","error":{"code":"not_found","message":"no such file"}} becomes -32002 with
// "Ondrel: no such file", whatever the status.
std::expected<Json, RpcError> client_call_answer(std::string_view output, const process::ExitStatus& status) {
  auto answer = first_json_line(output);
  if (!answer) return std::unexpected(RpcError{-32603, "Ondrel gave no answer"});
  if (answer->is_object() && answer->contains("kind") && (*answer)["kind"] == "error") {
    // With JSON pointers a missing "error" object simply counts as not contained. The is_string
    // tests are needed because get would throw on another type. Without a usable code the error is
    // "internal", and without a usable message the code string is shown instead.
    Json::json_pointer cp("/error/code"), mp("/error/message");
    std::string code = answer->contains(cp) && answer->at(cp).is_string() ? answer->at(cp).get<std::string>()
                                                                          : "internal";
    std::string message = answer->contains(mp) && answer->at(mp).is_string() ? answer->at(mp).get<std::string>() : code;
    return std::unexpected(RpcError{code_of(code), "Ondrel: " + message});
  }
  // A good-looking answer does not count when the process then failed or was killed, since the
  // work may not have been completed.
  if (!status.success())
    return std::unexpected(RpcError{-32603, "Ondrel ended with " + exit_status_text(status) +
                                                " after its answer, so the call is not confirmed"});
  return *answer;
}

// Blocks the calling thread until the child has ended. Each failure comes back as an RpcError: no
// companion program, a failed start, a failed run, or an answer that client_call_answer turns
// down.
std::expected<Json, RpcError> client_call(AcpSession& session, const std::string& kind,
                                          const std::vector<std::string>& own_args,
                                          const std::optional<std::string>& input) {
  // Checked before anything is built, because the program path is dereferenced below.
  if (!session.companion_program) return std::unexpected(RpcError{-32000, kNoClientCalls});
  std::vector<std::string> args = client_call_args(session, kind);
  args.insert(args.end(), own_args.begin(), own_args.end());
  process::Command cmd = process::Command::argv(*session.companion_program, std::move(args));
  // With an empty cwd the command's working directory is left as it is by default.
  if (!session.cwd.empty()) cmd.in(session.cwd);
  process::RunOptions opts;
  opts.input = input;
  // Error output is not collected, so the messages for the agent rest on standard output and the
  // exit status alone.
  opts.capture_stderr = false;
  // The whole output is read before its answer line is looked for.
  opts.output_cap = SIZE_MAX;
  // Taken before the spawn, so the start time handed to run_started also covers the time needed to
  // start the process.
  const auto started = std::chrono::steady_clock::now();
  // Starting and running are separate steps, which lets the message tell a program that did not
  // start from one that failed while it ran.
  auto child = process::spawn_for(cmd, opts);
  if (!child) return std::unexpected(RpcError{-32603, "Ondrel did not start: " + child.error().sentence});
  auto run = process::run_started(std::move(*child), opts, started);
  if (!run) return std::unexpected(RpcError{-32603, "Ondrel: " + run.error().sentence});
  // Reached after a non-zero exit too; the status is judged together with the output.
  return client_call_answer(run->out, run->status);
}

// Tests the kind of answer, then the file, then the byte count, and returns the first mismatch as
// a sentence. None means success here, so a caller must not read an empty result as a failure.
std::optional<std::string> check_write_answer(const Json& answer, const std::string& path, uint64_t bytes_sent) {
  if (!answer.is_object() || !answer.contains("kind") || answer["kind"] != "client.fs_write")
    return "Ondrel gave no write answer.";
  std::string named = answer.contains("path") && answer["path"].is_string() ? answer["path"].get<std::string>() : "";
  // Equal strings pass without touching the disk. Otherwise both paths are resolved, so
  // "/tmp/a/../b.txt" and "/tmp/b.txt" agree once links and dots are gone. canonical needs an
  // existing file, so a path that cannot be resolved counts as another file.
  if (named != path) {
    // Two codes are needed, since a successful second call would clear the error left by the
    // first.
    std::error_code e1, e2;
    fs::path a = fs::canonical(named, e1), b = fs::canonical(path, e2);
    if (named.empty() || e1 || e2 || a != b) return "Ondrel's answer names another file.";
  }
  // Stays empty when "bytes" is missing, negative, a fraction or not a number. Parsed non-negative
  // integers are stored as unsigned, while a Json value built from a signed int is not, hence the
  // second branch.
  std::optional<uint64_t> reported;
  if (answer.contains("bytes")) {
    const Json& b = answer["bytes"];
    if (b.is_number_unsigned()) reported = b.get<uint64_t>();
    else if (b.is_number_integer() && b.get<int64_t>() >= 0) reported = static_cast<uint64_t>(b.get<int64_t>());
  }
  // An empty optional is unequal to every number, so a missing count is refused even when 0 bytes
  // were sent. With 12 bytes sent and 10 reported the sentence is "Ondrel reports 10 bytes
  // written; 12 were sent."
  if (reported != bytes_sent)
    return "Ondrel reports " + (reported ? std::to_string(*reported) : std::string("no")) + " bytes written; " +
           std::to_string(bytes_sent) + " were sent.";
  return std::nullopt;
}

// Returns a copy made while the lock is held, so the caller can consult it without the mutex; a
// later change of the session's policy does not show in it.
RolePolicy role_policy_snapshot(AcpSession& session) {
  std::lock_guard lk(session.policy_mu);
  return session.role_policy;
}

// The message is passed on unchanged, and the fixed "type" and "kind" fields mark the event as a
// role notice.
void role_notice(AcpSession& session, const std::string& message) {
  emit_agent_event(session, Json{{"type", "notice"}, {"kind", "role"}, {"message", message}});
}

}  // namespace ondrel::acp
