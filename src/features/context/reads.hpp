// The context card's reads: a session's context, cost and receipts, a
// project's overlays and checkpoints, and a task's trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::context {

inline constexpr size_t kMaxReceipts = 8;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_session_id(std::string_view id);
// An existing directory (a link to one counts), named without control
// characters.
bool project_folder_ok(std::string_view folder);

Json session_context_read(const std::string& id);
Json session_cost_read(const std::string& id);
Json session_value_read(const std::string& id);
// One item per accepted id, at most eight, in order.
Json session_receipts(const std::vector<std::string>& ids);
// The receipt item of one `session.value` answer.
Json session_value_receipt(const std::string& id, const Json& answer);

Json overlay_list_read(const std::string& folder);
Json checkpoint_list_read(const std::string& folder);
Json task_trace_read(const std::string& folder, uint64_t number);

}  // namespace ondrel::context
