// The team exchange audit: what agents on this computer sent to the
// person's team and received from it, read through the companion tool and
// passed on read-only.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel::cloud_runs {

// The tool's total and entries, each entry its own document.
struct AuditEntries {
  Always<true> ok;
  Json total;
  std::vector<Json> entries;

  static constexpr std::string_view record_name = "AuditEntries";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &AuditEntries::ok), field("total", &AuditEntries::total),
                      field("entries", &AuditEntries::entries)};
  }
};
// The entries, or why there are none (the tool's refusal or the core's code
// with an empty sentence).
using AuditAnswer = std::variant<AuditEntries, ServiceRefusal>;

bool audit_offered(const std::optional<Json>& capabilities);
// The command's answer for what the tool printed (none when it printed no
// JSON) and whether it exited with success.
AuditAnswer exchange_audit_answer(const std::optional<Json>& value, bool success);
AuditAnswer exchange_audit_read();
// The answer without entries: `code` and an empty sentence.
ServiceRefusal audit_code_only(const char* code);

}  // namespace ondrel::cloud_runs
