// The body of a plan version (`plan_publish`): title, goal, the decisions it
// names and one part per worker slot. Both records refuse keys they do not
// know.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

struct PlanBodySession {
  std::string slot;
  std::string role;
  std::string brief;
  std::optional<std::string> folder;
  std::optional<std::string> task_id;
  std::optional<std::string> worker_id;

  static constexpr std::string_view record_name = "PlanBodySession";
  static constexpr std::size_t array_min = 3;
  static constexpr bool refuses_unknown_keys = true;
  static constexpr auto fields() {
    return std::tuple{required("slot", &PlanBodySession::slot),
                      required("role", &PlanBodySession::role),
                      required("brief", &PlanBodySession::brief),
                      field("folder", &PlanBodySession::folder),
                      field("task_id", &PlanBodySession::task_id, Omit::when_none),
                      field("worker_id", &PlanBodySession::worker_id, Omit::when_none)};
  }
};

struct PlanBodyV1 {
  std::string title;
  std::string goal;
  std::optional<std::vector<std::string>> decisions;
  std::vector<PlanBodySession> sessions;

  static constexpr std::string_view record_name = "PlanBodyV1";
  static constexpr std::size_t array_min = 4;
  static constexpr bool refuses_unknown_keys = true;
  static constexpr auto fields() {
    return std::tuple{required("title", &PlanBodyV1::title), required("goal", &PlanBodyV1::goal),
                      field("decisions", &PlanBodyV1::decisions, Omit::when_none),
                      required("sessions", &PlanBodyV1::sessions)};
  }
};

inline constexpr std::size_t kPlanTitleLimit = 200;
inline constexpr std::size_t kPlanSessionLimit = 32;

// The checks a plan passes before it is published: lengths, names, ids and
// no control characters (direction marks are the page's to refuse). Fails
// with the sentence the person sees, "Not delivered: <reason>.".
std::expected<void, std::string> check_plan_body(const PlanBodyV1& body);

}  // namespace ondrel
