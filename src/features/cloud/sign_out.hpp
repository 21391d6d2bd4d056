// Changes of this computer's link to the team's cloud: signing out and the
// hourly metrics upload switch. One change at a time: both take the
// connection lock, which a running cloud sign-in also holds.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace ondrel {

enum class SignOutStatus { SignedOut, NotConnected, Pending, Refused, Outdated, NotInstalled, NoAnswer, Failed };

// "signed_out", "not_connected", …
std::string sign_out_status(SignOutStatus s);

struct CloudRunOutput {
  std::string stdout_text;  // decoded, trimmed
  std::string stderr_text;
  bool exited = false;  // ended by itself with an exit code
  int code = 0;
  bool cut = false;  // an output went past its cap: the text is not all of it
};

// The companion tool with the environment it gets for connection changes:
// the login variables, no enrolment token, quiet logs, no browser, standard
// input closed, run in the home folder (else the temporary folder).
process::Command cloud_cli_command(const std::string& program, const std::vector<std::string>& args);

// Runs the command, both outputs read whole (each capped), the process group
// killed at the limit. The error is the system's text when it cannot start.
std::expected<CloudRunOutput, Failure> run_ondrel_cloud_command(const process::Command& cmd,
                                                                std::chrono::milliseconds limit);

// The reading of a finished "ondrel cloud disconnect".
SignOutStatus explain_cloud_cli_error(bool exited, int code, std::string_view stdout_text,
                                      std::string_view stderr_text);

// Whether the output confirms the metrics upload switched to `on`.
bool metrics_upload_confirmed(std::string_view stdout_text, bool on);

// The two commands' blocking work.
SignOutStatus cloud_sign_out();
std::expected<void, std::string> cloud_metrics_upload(bool on);

// The connection lock: taken when free within `wait` (checked every 20 ms),
// released when the guard goes.
class ConnectionLock {
 public:
  static std::optional<ConnectionLock> take(std::chrono::milliseconds wait = std::chrono::seconds(3));
  ConnectionLock(ConnectionLock&& o) noexcept : held_(o.held_) { o.held_ = false; }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;
  ConnectionLock& operator=(ConnectionLock&&) = delete;
  ~ConnectionLock();

 private:
  ConnectionLock() : held_(true) {}
  bool held_;
};
bool connection_lock_held();

// Set while a cloud sign-in run is active (it holds the connection too).
void set_signin_active(bool active);
// Sets the flag; false when it was already set.
bool take_signin_running();
bool signin_active();

// The folder the companion tool runs in for connection changes: HOME when it
// is an absolute existing folder, else TMPDIR, else "/tmp".
std::string cli_work_folder();

}  // namespace ondrel
