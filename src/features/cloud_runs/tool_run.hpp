// One run of the companion tool for the cloud-run, runner and audit
// commands: found through the login environment, its output capped and its
// time bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/process.hpp"

namespace ondrel::cloud_runs {

// Each output stream keeps at most this much (as every other run of the
// tool); a longer answer is a failed run, never read in part.
inline constexpr size_t kToolOutputCap = 16u << 20;

struct ToolOutput {
  std::string out, err;
  bool success = false;  // exited with status 0, its output kept whole
};

// The located tool with `args` for `folder` (run in the main checkout of its
// repository with ONDREL_PROJECT_ROOT set to it, else in the folder without
// that variable). Fails with "ondrel was not found on this computer"
// (not_installed).
std::expected<process::Command, Failure> tool_command(const std::vector<std::string>& args, const std::string& folder);

// The tool_command run with `input` on standard input. Fails as
// tool_command, with the system's text when it does not start, or with
// "ondrel did not answer in time" (timed_out).
std::expected<ToolOutput, Failure> run_tool(const std::vector<std::string>& args, const std::string& folder,
                                            const std::optional<std::string>& input, std::chrono::seconds limit);

}  // namespace ondrel::cloud_runs
