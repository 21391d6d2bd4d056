// The context card's reads: a session's context, cost and receipts, a
// project's overlays and checkpoints, and a task's trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/local_read.hpp"
#include "records/record.hpp"

namespace ondrel::context {

inline constexpr size_t kMaxReceipts = 8;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_session_id(std::string_view id);
// An existing directory (a link to one counts).
bool project_folder_ok(std::string_view folder);

LocalRead session_context_read(const std::string& id);
LocalRead session_cost_read(const std::string& id);
LocalRead session_value_read(const std::string& id);

// A session's receipt: the tool's `session.value` document with
// "chain_broken" added, or {session_id, error} (and "unsupported": true).
struct ReceiptItem {
  std::optional<ReadVia> via;
  Json receipt;

  static constexpr std::string_view record_name = "ReceiptItem";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &ReceiptItem::via), field("receipt", &ReceiptItem::receipt)};
  }
};
// One item per accepted id, at most eight, in order.
std::vector<ReceiptItem> session_receipts(const std::vector<std::string>& ids);
// The receipt item of one `session.value` answer.
ReceiptItem session_value_receipt(const std::string& id, const LocalRead& answer);

LocalRead overlay_list_read(const std::string& folder);
LocalRead checkpoint_list_read(const std::string& folder);
LocalRead task_trace_read(const std::string& folder, uint64_t number);

}  // namespace ondrel::context
