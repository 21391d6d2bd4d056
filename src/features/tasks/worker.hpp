// Task pickup (the companion tool's worker mode) on this computer or a host: its
// status read from the tool's labelled lines, its resume, and the plan of
// what turning it on for a project would send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/tasks/task_list.hpp"
#include "records/record.hpp"

namespace ondrel {

std::optional<std::string> find_labelled_line(std::string_view text, std::string_view label);
// The status answer from the plain status output (exit status given); with
// a host, its texts name the host where they would name this computer.
Json worker_status_from_text(const std::string& text, bool exited_ok, const std::string& host = "");
// A text about this computer said of the host instead.
std::string naming_host(std::string_view text, const std::string& host);
Json worker_status(const std::string& folder);
// The status of a host's own pickup, read by its companion tool in one of
// its project folders; this computer's without a host.
Json worker_status_at(const TaskHost& host, const std::string& folder);
Json resume_worker_mode();
Json resume_worker_mode_at(const TaskHost& host, const std::string& folder);
// A failed step of task pickup, with its code word.
struct WorkerFailed {
  Always<false> ok;
  std::string code;
  std::string error;

  static constexpr std::string_view record_name = "WorkerFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &WorkerFailed::ok), field("code", &WorkerFailed::code),
                      field("error", &WorkerFailed::error)};
  }
};

// What turning pickup on for a project would send: the vaults (named where
// the tool names them), their ids, and the tool's budget and previous opt-in
// as it gave them.
struct WorkerPlan {
  struct Vault {
    std::string id;
    std::string name;
    static constexpr std::string_view record_name = "WorkerPlanVault";
    static constexpr std::size_t array_min = 0;
    static constexpr auto fields() { return std::tuple{field("id", &Vault::id), field("name", &Vault::name)}; }
  };
  Always<true> ok;
  std::vector<Vault> vaults;
  std::vector<std::string> ids;
  Json daily_budget;
  std::optional<std::string> prev_optin_id;

  static constexpr std::string_view record_name = "WorkerPlan";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &WorkerPlan::ok), field("vaults", &WorkerPlan::vaults),
                      field("ids", &WorkerPlan::ids), field("daily_budget", &WorkerPlan::daily_budget),
                      field("prev_optin_id", &WorkerPlan::prev_optin_id)};
  }
};

using WorkerPlanAnswer = std::variant<WorkerPlan, WorkerFailed>;

WorkerFailed worker_plan_failure();
Json worker_plan_failed();
WorkerPlanAnswer worker_plan(bool exited_ok, const std::string& stdout_text);
Json worker_plan_from_status(bool exited_ok, const std::string& stdout_text);
WorkerPlanAnswer turn_on_plan(const std::string& cwd);
Json plan_worker_turn_on(const std::string& cwd);

}  // namespace ondrel
