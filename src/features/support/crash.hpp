// Crash reports: an uncaught error of the interface is sent at once; a
// crash of the core is written to <data>/crash-pending.json by the crash
// hook and sent at the next start. Only with consent, every text redacted,
// at most five send attempts per run, posted by curl.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/support/support.hpp"
#include "records/agent_envelope.hpp"
#include "records/record.hpp"

namespace ondrel {

// The data folder the crash code reads its consent from; set once at start.
void set_support_data_dir(const std::filesystem::path& data);
// 32 lower-case hexadecimal digits from /dev/urandom (the clock without it).
std::string new_report_id();
// The report object, every text redacted.
Json build_crash_report(const CrashIn& in, const std::string& version, const std::string& at, const std::string& id);
// What became of a report: "sent", "off" (no consent), "no_endpoint",
// "limit" (the five attempts of this run are used) or {"failed": text}.
enum class CrashSent { sent, off, no_endpoint, limit };
template <>
struct CaseTexts<CrashSent> {
  static constexpr std::array<std::string_view, 4> texts{"sent", "off", "no_endpoint", "limit"};
};
struct CrashSendFailed {
  std::string failed;

  static constexpr std::string_view record_name = "CrashSendFailed";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("failed", &CrashSendFailed::failed)}; }
};
using CrashSendAnswer = std::variant<CrashSent, CrashSendFailed>;

CrashSendAnswer post_crash_report(const CrashConfig& config, const std::optional<std::string>& override_endpoint,
                                  const Json& report);
CrashSendAnswer send_crash_report(const CrashIn& in, const std::string& version);
// Sends (and removes) the report a crash left, once, at start; none when
// there was none to send.
std::optional<CrashSendAnswer> send_pending_crash_report();
// Installs the hook that writes a report when the process ends on an
// uncaught exception (the hook installed before runs after it), and the
// handlers that record a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE)
// with the stack's frames in <data>/crash-signal.txt.
void install_crash_hook(const std::string& version);
// The report of a fatal signal's record (once, at start, before the pending
// report is sent): with consent it becomes the pending report; the record
// goes either way.
void finish_signal_record();

}  // namespace ondrel
