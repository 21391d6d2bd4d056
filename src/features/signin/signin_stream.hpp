// The watched run of the companion tool's "cloud connect": every line of its
// standard output that is one JSON object goes to the page at once, the
// device key events among them are acted on as they pass, its standard error
// is kept (capped), and the run stops when the person cancels, when it runs
// too long, or when the tool gives no JSON line within its answer limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/device_keys/chat_key.hpp"
#include "records/record.hpp"

namespace ondrel::signin {

// The answer of a sign-in run.
struct SignInOutcome {
  std::string stderr_text;  // trimmed, at most 8192 bytes before trimming
  std::optional<std::string> problem;
  std::optional<int> status;  // the exit code when the tool exited by itself
  uint64_t events = 0;        // JSON lines sent to the page

  // {"status", "events", "stderr", "problem"} in that order.
  Json to_json() const;
  static SignInOutcome early(std::string problem);

  static constexpr std::string_view record_name = "SignInOutcome";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using O = SignInOutcome;
    return std::tuple{required("status", &O::status), required("events", &O::events),
                      required("stderr", &O::stderr_text), required("problem", &O::problem)};
  }
};

// A key this run binds: marked as bound once the tool reports "connected".
struct BoundKey {
  device_keys::KeyKind kind;
  std::string key_id;
};

inline constexpr size_t kSignInLineKeep = 16384;
inline constexpr size_t kSignInStderrKeep = 8192;

struct StreamLimits {
  std::chrono::nanoseconds deadline = std::chrono::seconds(1200);
  std::chrono::nanoseconds answer_limit = std::chrono::seconds(40);
  // After the tool ended, late output is still read for this long.
  std::chrono::nanoseconds drain = std::chrono::seconds(2);
};

using LineSink = std::function<void(const std::string& line)>;

// Runs the prepared command (its standard input a pipe only with `input`).
// Never fails: every failure is the outcome's problem.
SignInOutcome stream_cli_lines(const process::Command& cmd, std::optional<std::string> input,
                               const StreamLimits& limits, uint64_t run, const std::vector<BoundKey>& bound,
                               const LineSink& emit);

// The line's JSON object text: its first 16384 bytes, trimmed, when they
// begin with "{" and parse as one object.
std::optional<std::string> json_line_text(std::string_view line);

// "error" lines naming a cleared key forget it; a "connected" line marks the
// run's keys as bound. Failures go to standard error, one line each.
void note_signin_line(const std::string& json_text, const std::vector<BoundKey>& bound);

// No events, no problem, a non-zero exit code and "unknown command" in the
// standard error in any case.
bool says_unknown_command(const SignInOutcome& outcome);

}  // namespace ondrel::signin
