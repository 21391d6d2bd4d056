// Set-up jobs: a bash script fed on standard input whose marker lines
// ("@@step", "@@progress", "@@firm", "@@upcheck", "@@<tag> <text>") become
// "remote-setup" events and marks, with a time limit and a cancel that
// stops the job until it is firm.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "base/process.hpp"

namespace ondrel {

class Dispatcher;

struct SetupRunOutput {
  std::vector<std::string> lines;  // at most 400
  std::map<std::string, std::string> marks;
  bool success = false;  // bash exited with status 0
};

inline constexpr size_t kSetupLinesKept = 400;

// Runs `cmd` with `script` on its standard input. The job folder is a
// private folder made for this run and handed to the script as
// ONDREL_SETUP_DIR; only "firm.ok" and "up.ok" inside it are written on the
// script's request. Cancelling ends the process group that was spawned.
std::expected<SetupRunOutput, std::string> setup_run_with_progress(AppHandle& app, const std::string& job,
                                                                   process::Command cmd, const std::string& script,
                                                                   std::chrono::seconds limit);

// Asks the job's process to end unless it is firm; false when no such job runs.
bool setup_cancel(const std::string& job);

// "This took longer than 10 minutes and was stopped."
std::string setup_time_limit_text(std::chrono::seconds limit);

// The tag and text of a marker line, or none for a malformed tag.
std::optional<std::pair<std::string, std::string>> parse_marker(std::string_view line);

void emit_remote_setup(AppHandle& app, const std::string& job, const std::string& kind, const std::string& text,
                       uint64_t done, uint64_t total);

}  // namespace ondrel
