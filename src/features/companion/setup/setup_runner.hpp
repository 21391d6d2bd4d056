// Set-up jobs: a child (bash here, or ssh running a script on a host) fed a
// script on its standard input, whose output is read while it runs and
// becomes "remote-setup" events, which the person can cancel until the
// script reports its point of no return, and which is stopped at its time
// limit. The line interpreter turns each output line into events, kept
// lines and marks ("@@step", "@@progress", "@@firm", "@@upcheck",
// "@@<tag> <text>").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"

namespace ondrel {

struct SetupProgress {
  std::string job;
  std::string kind;  // "line", "step", "progress", "firm" or "end"
  std::string text;
  uint64_t done = 0;
  uint64_t total = 0;
  Json to_json() const;
};

using SetupEmitter = std::function<void(const SetupProgress&)>;

// The emitter every command that starts a job passes: each record goes to
// the interface unchanged as the event "remote-setup".
SetupEmitter emit_setup_progress(AppHandle& app);

struct SetupJobOutput {
  std::vector<std::string> lines;  // at most 400
  std::map<std::string, std::string> marks;
  bool ok = false;  // the child exited with status 0
};

// The installers' view of a finished job.
struct SetupRunOutput {
  std::vector<std::string> lines;  // at most 400
  std::map<std::string, std::string> marks;
  bool success = false;  // bash exited with status 0
};

// Bounds that keep a chatty or hostile job from growing without limit.
inline constexpr size_t kSetupLineBytes = 64 * 1024;  // longer lines are split
inline constexpr size_t kSetupKeptLines = 400;
inline constexpr size_t kSetupMarks = 256;

// What a job on a host adds to one here: how its failures read and how the
// script's session on the host is ended.
struct SetupJobHost {
  std::string host;
  // The sentence for a child that could not be started (the system's text).
  std::function<std::string(const std::string& error)> start_failure;
  // The sentence for a child that exited with status 255 and printed no
  // line (the login failed); gets the child's standard error.
  std::function<std::string(const std::string& err_text)> login_failure;
  // Ends every process of the session that the script's "@@pid" leads.
  std::function<void(uint32_t remote_pid)> end_session;
};

// Runs the prepared child with `input` on its standard input. A job here
// (no host) gets a private folder, handed to the script as
// ONDREL_SETUP_DIR; only "firm.ok" and "up.ok" inside it are written on the
// script's request. A job cancelled before it was firm fails with the code
// cancelled.
std::expected<SetupJobOutput, Failure> setup_run_with_progress(const SetupEmitter& emit,
                                                               std::optional<SetupJobHost> host, const std::string& job,
                                                               process::Command cmd, std::string input,
                                                               std::chrono::seconds limit);

// Cancels the job unless it is firm: a job here has its process group ended;
// a host job has the session of its script on the host ended, then its local
// ssh. Unknown, finished and firm jobs are left alone.
void cancel_setup_job(const std::string& job);
// As cancel_setup_job; false when no job of that id runs.
bool setup_cancel(const std::string& job);

// "This took longer than 30 minutes and was stopped."
std::string setup_time_limit_sentence(std::chrono::seconds limit);
std::string setup_time_limit_text(std::chrono::seconds limit);

// The tag and text of a marker line, or none for a malformed tag.
std::optional<std::pair<std::string, std::string>> parse_marker(std::string_view line);

// The job's collected state and the line interpreter, exposed for tests.
struct SetupLineState {
  std::vector<std::string> lines;
  std::map<std::string, std::string> marks;
  std::chrono::steady_clock::time_point last_progress;
  bool pid_taken = false;
};
struct SetupJobRow;  // the job's entry in the table of running jobs
struct SetupLineContext {
  const SetupEmitter& emit;
  const std::string& job;
  bool local = false;
  std::string private_dir;           // where "@@firm" and "@@upcheck" files may lie
  std::shared_ptr<SetupJobRow> row;  // none outside a running job
};
void interpret_setup_line(const SetupLineContext& ctx, std::string_view raw, SetupLineState& state);

// The line with terminal escapes and control characters removed, trimmed.
std::string clean_setup_line(std::string_view raw);

}  // namespace ondrel
