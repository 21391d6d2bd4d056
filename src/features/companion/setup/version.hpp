// Which companion tool this computer has: its `--version` line asked as the
// person's login shell would, classified against the version the
// application needs ("missing", "ok", "old", "unknown").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr const char* kOndrelNeed = "3.12.15";
inline constexpr const char* kOndrelPin = "3.12.17";

using VersionTriple = std::array<uint64_t, 3>;

// The first word (split at white space, "(" and ")") that, without leading
// "v" and cut at "-" or "+", is three dot-separated decimal numbers.
std::optional<VersionTriple> version_in_text(std::string_view text);

using process::run_with_timeout;
using process::TimedRun;

struct VersionCheck {
  enum class Kind { Found, NotFound, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the line, or the message
};

// The folders looked at after the shell said 127, in order.
std::vector<std::string> version_fallback_folders();
VersionCheck ondrel_cli_version_check(const process::Command& cmd);
// The answer of a run (for the check and its tests).
VersionCheck classify_version_run(const std::expected<TimedRun, Failure>& run, const std::vector<std::string>& folders);
enum class ToolState { ok, old, missing, unknown };
template <>
struct CaseTexts<ToolState> {
  static constexpr std::array<std::string_view, 4> texts{"ok", "old", "missing", "unknown"};
};

// The tool on this computer: its state, the version line it printed, the
// version this build needs and the one it installs, why it could not be
// asked, and where it was found (shortened to ~/…).
struct ToolStatus {
  ToolState state = ToolState::unknown;
  std::optional<std::string> version;
  std::string need = kOndrelNeed;
  std::string pin = kOndrelPin;
  std::optional<std::string> reason;
  std::optional<std::string> path;

  static constexpr std::string_view record_name = "ToolStatus";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using T = ToolStatus;
    return std::tuple{required("state", &T::state), required("version", &T::version), required("need", &T::need),
                      required("pin", &T::pin),     required("reason", &T::reason),   required("path", &T::path)};
  }
};
ToolStatus tool_status(const VersionCheck& check, std::optional<std::string> path);
// {state, version, need, pin, reason} (no path).
Json ondrel_cli_version_state(const VersionCheck& check);
ToolStatus probe_tool_status();
// The same as JSON.
Json ondrel_cli_version_probe();
// `path` with HOME shown as "~/"; unchanged outside it.
std::string display_path(const std::string& path, const std::optional<std::string>& home);

// The line that names the tool in `instance_version`'s run, or the error.
std::expected<std::string, Failure> instance_version_line(const std::expected<TimedRun, Failure>& run);

}  // namespace ondrel
