// The janitor pass, run by the interface every ten minutes: retires idle
// cloud workers on each machine, publishes the live sessions for host
// forwarding, retries the session ends owed to hosts, hangs up processes an
// earlier run left, records this run's, and ends kept sessions that no
// session belongs to. A pass never fails; what it cannot do becomes a note.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/host_hygiene/process_records.hpp"
#include "features/host_hygiene/workers.hpp"
#include "records/record.hpp"

namespace ondrel::host_hygiene {

inline constexpr size_t kMaxMachines = 8;
inline constexpr size_t kMaxRetiredPerMachine = 4;
inline constexpr uint64_t kIdleLimitMs = 86'400'000;
inline constexpr std::chrono::seconds kPassLimit{90};

// One machine (none: this computer) and its live agents: the shared
// request record, read by the record reader.
using Machine = MachineKeep;

struct JanitorInput {
  std::vector<Machine> machines;
  std::vector<std::string> sessions;
  LiveProcesses live;
  std::filesystem::path data_dir;
  uint64_t now_ms = 0;
  // Time since the pass began; the steady clock when not set (tests move it).
  std::function<std::chrono::milliseconds()> elapsed;
};

struct JanitorResult {
  uint64_t retired = 0, failed = 0, ended = 0, hung = 0, orphans = 0;
  std::vector<std::string> skipped;
  uint64_t ms = 0;
  Json to_json() const;

  static constexpr std::string_view record_name = "JanitorResult";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using J = JanitorResult;
    return std::tuple{required("retired", &J::retired),
                      required("failed", &J::failed),
                      required("ended", &J::ended),
                      required("hung", &J::hung),
                      required("orphans", &J::orphans),
                      required("skipped", &J::skipped),
                      required("ms", &J::ms)};
  }
};

JanitorResult run_janitor_pass(const JanitorInput& in);

// The ids of the sessions with a local process, as the last pass saw them.
std::set<std::string> live_session_set();

// Lets the next pass hang up an earlier run's processes again (tests).
void reset_janitor_for_tests();

}  // namespace ondrel::host_hygiene
