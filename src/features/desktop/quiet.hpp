// Which resting sessions are quiet: nothing started under the session's
// process since its launch, and an idle companion terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/ps_lines.hpp"
#include "records/session_requests.hpp"

namespace ondrel {

class Dispatcher;

// One row of `ps -axo pid=,ppid=,etime=` (parse_process_age_line).
using PsRecord = ProcessAge;

// A session asked about: the shared request record, read as the record
// reader reads it (an object or an array of the id and the companion).
using QuietItem = Candidate;

inline constexpr uint64_t kLaunchWindowSeconds = 90;

// The ids of the quiet items, in request order.
std::vector<std::string> quiet_ids(const std::vector<QuietItem>& items,
                                   const std::vector<std::pair<std::string, uint32_t>>& live,
                                   const std::vector<PsRecord>& processes);

}  // namespace ondrel
