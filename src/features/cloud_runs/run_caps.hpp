// Whether the installed companion tool can run agents on the team's cloud
// runners: the interface offers cloud runs only when it can.
#pragma once

#include <optional>

#include "base/json_read.hpp"

namespace ondrel::cloud_runs {

// The document's "run" group lists each of list, status, events, stop and
// fetch; false without a document.
bool cli_offers_run_verb(const std::optional<Json>& capabilities);
// {"ok": true, "run": bool}.
Json cloud_run_caps_answer();

}  // namespace ondrel::cloud_runs
