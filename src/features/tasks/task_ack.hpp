// Task actions (decide, verify, stop) run through the companion tool, and
// the reading of its answer after any task change: a change counts only
// when the tool answers a "tasks.ack" document. Task pickup refusals are
// recognised by their phrases and come with an explanation and a fix.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/tasks/task_list.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

struct WorkerRefusal {
  const char* when;
  const char* code;
  const char* title;
  const char* fix;
};
// The eleven rows, in the order that decides which wins.
const std::vector<WorkerRefusal>& worker_refusals();
// The first row whose phrase occurs in the lower-cased text.
const WorkerRefusal* worker_status_code_text(std::string_view text);
// One row of the table as answers carry it, for agents' claims to read.
struct RefusalRow {
  std::string when, code, title, fix;
  static constexpr std::string_view record_name = "RefusalRow";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("when", &RefusalRow::when), field("code", &RefusalRow::code),
                      field("title", &RefusalRow::title), field("fix", &RefusalRow::fix)};
  }
};
// The table's rows in their order.
std::vector<RefusalRow> worker_refusal_list();

Json read_task_ack(bool exited_ok, std::string_view stdout_text, std::string_view stderr_text);
Json read_priority_ack(bool exited_ok, std::string_view stdout_text, std::string_view stderr_text,
                       const std::string& priority, const std::optional<std::vector<std::string>>& labels);

struct TaskAction {
  std::string verb;
  std::optional<bool> accept;
  std::string reason;
};

// The companion tool's arguments for the action, or the refusal sentence.
std::expected<std::vector<std::string>, std::string> task_action_args(const TaskAction& action, uint64_t number);
// One action on one task, here or on a host (the host argument as received).
Json task_action_run(HostFileService& host_files, const std::string& folder, const std::optional<std::string>& host,
                     uint64_t number, const TaskAction& action);

}  // namespace ondrel
