// Whether the installed companion tool can run agents on the team's cloud
// runners: the interface offers cloud runs only when it can.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::cloud_runs {

struct RunCaps {
  Always<true> ok;
  bool run = false;

  static constexpr std::string_view record_name = "RunCaps";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() { return std::tuple{required("ok", &RunCaps::ok), required("run", &RunCaps::run)}; }
};
// The answer when the work itself failed on its way.
struct WorkFailed {
  Always<false> ok;
  std::string error;

  static constexpr std::string_view record_name = "WorkFailed";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("ok", &WorkFailed::ok), required("error", &WorkFailed::error)};
  }
};
using RunCapsAnswer = std::variant<RunCaps, WorkFailed>;

// The document's "run" group lists each of list, status, events, stop and
// fetch; false without a document.
bool cli_offers_run_verb(const std::optional<Json>& capabilities);
RunCaps cloud_run_caps_answer();

}  // namespace ondrel::cloud_runs
