// Task pickup (the companion tool's worker mode) on this computer: its status
// read from the tool's labelled lines, its resume, and the plan of what
// turning it on for a project would send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/tasks/task_ack.hpp"
#include "features/tasks/task_list.hpp"
#include "records/record.hpp"

namespace ondrel {

std::optional<std::string> find_labelled_line(std::string_view text, std::string_view label);

// Task pickup as the tool reports it: its state, the number of vaults it
// picks from, today's tasks against the cap, whether it was turned on
// automatically, and for a state that keeps agents from claiming, its code
// with a title and a fix; `can_turn_on` where the tool was asked. The
// refusal table comes along for agents' claims.
struct WorkerStatus {
  Always<true> ok;
  std::string state;
  bool on = false;
  std::optional<uint64_t> vaults;
  std::vector<RefusalRow> refusals;
  std::optional<uint64_t> tasks_used, tasks_cap;
  std::optional<bool> automatic;
  std::optional<std::string> code, title, fix;
  std::optional<bool> can_turn_on;

  static constexpr std::string_view record_name = "WorkerStatus";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using W = WorkerStatus;
    constexpr Omit n = Omit::when_none;
    return std::tuple{field("ok", &W::ok),
                      field("state", &W::state),
                      field("on", &W::on),
                      field("vaults", &W::vaults),
                      field("refusals", &W::refusals),
                      field("tasks_used", &W::tasks_used, n),
                      field("tasks_cap", &W::tasks_cap, n),
                      field("auto", &W::automatic, n),
                      field("code", &W::code, n),
                      field("title", &W::title, n),
                      field("fix", &W::fix, n),
                      field("can_turn_on", &W::can_turn_on, n)};
  }
};

// A status read or resume that failed; the refusal table comes along where
// the tool answered.
struct WorkerStatusFailed {
  Always<false> ok;
  std::string code;
  std::string error;
  std::optional<std::vector<RefusalRow>> refusals;

  static constexpr std::string_view record_name = "WorkerStatusFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using W = WorkerStatusFailed;
    return std::tuple{field("ok", &W::ok), field("code", &W::code), field("error", &W::error),
                      field("refusals", &W::refusals, Omit::when_none)};
  }
};

using WorkerStatusAnswer = std::variant<WorkerStatus, WorkerStatusFailed>;

// The status answer from the plain status output (exit status given).
WorkerStatusAnswer worker_status_from_text(const std::string& text, bool exited_ok);
WorkerStatusAnswer worker_status(const std::string& folder);
WorkerStatusAnswer resume_worker_mode();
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
