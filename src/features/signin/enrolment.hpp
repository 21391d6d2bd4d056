// Enrolment of a managed device with its organisation's token: the companion
// tool joins the organisation's team without a browser, the token reaching
// it only on its standard input and never appearing in a text given back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/process.hpp"
#include "features/managed/managed.hpp"
#include "features/signin/connect_keys.hpp"

namespace ondrel::signin {

inline constexpr std::string_view kEnrolNotice =
    "Enrolling this device in your organization's Ondrel team… (up to 2 minutes)\r\n";

struct EnrolEnd {
  bool accepted = false;  // the tool exited with code 0
  std::string output;     // standard output and error, the non-empty ones joined by "\n"
};
// The end of the run, or the reason it did not finish.
using EnrolRun = std::variant<EnrolEnd, std::string>;

// Starts the command with its three streams piped, writes the token and a
// line feed to its standard input, and waits at most `limit`.
EnrolRun enroll_managed_device(const process::Command& cmd, std::string_view token, std::chrono::nanoseconds limit);

process::Command enroll_command(const std::string& tool, const EnvList& env, const std::string& folder);

// Line ends as a terminal wants them, always closed by an empty line.
std::string terminal_text(std::string_view text);

struct EnrolSetup {
  std::filesystem::path enrollment = kEnrollmentPath;
  std::optional<std::string> tool;  // none: not installed
  EnvList env;
  std::chrono::nanoseconds limit = std::chrono::seconds(120);
};
// The real file, the located tool and the login environment.
EnrolSetup enrol_setup();

// Nothing when the file holds no usable token; else the terminal text.
// `notice` (may be empty) gets the notice before the tool runs.
std::optional<std::string> enroll_device_with(const std::string& folder, const EnrolSetup& setup,
                                              const std::function<void(std::string_view)>& notice);
std::optional<std::string> enroll_device_quiet(const std::string& folder);
// The enrolment a session's terminal shows: `to_terminal` gets the notice
// before the tool runs; the closing text is given back for the terminal.
std::optional<std::string> enroll_device(const std::string& folder,
                                         const std::function<void(std::string_view)>& to_terminal);

}  // namespace ondrel::signin
