// The team exchange audit: what agents on this computer sent to the
// person's team and received from it, read through the companion tool and
// passed on read-only.
#pragma once

#include <optional>

#include "base/json_read.hpp"

namespace ondrel::cloud_runs {

bool audit_offered(const std::optional<Json>& capabilities);
// The command's answer for what the tool printed (none when it printed no
// JSON) and whether it exited with success.
Json exchange_audit_answer(const std::optional<Json>& value, bool success);
Json exchange_audit_read();

}  // namespace ondrel::cloud_runs
