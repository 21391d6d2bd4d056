// Team plans through the companion tool: the plan updates of a project
// folder (cached per folder), publishing a version and releasing an offered
// version to one agent after the person confirmed its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "records/plan_bodies.hpp"

namespace ondrel {

inline constexpr std::chrono::seconds kPlanCallLimit{25};

// ---- plan updates

// The interface's answer for a companion answer text: available with the
// release ids removed, or unavailable with the error's code (or null).
Json read_plan_updates_answer(std::string_view text);
// The answer for the root, from the cache while it is fresh on `now` (empty:
// the real clock). A blank root,
// or one beginning with "--", gets the no-project answer and nothing runs.
Json plan_updates(const std::string& root, const SteadyNow& now = {});
// Whether the companion tool's capabilities list the cloud plan verb for
// its command line.
bool cli_offers_cloud_plan_verb(const std::optional<Json>& capabilities, std::string_view verb);
void clear_plan_updates_cache();

// ---- publish

bool is_valid_plan_id(std::string_view id);
// The compact request, or none when a rule is broken.
std::optional<std::string> build_plan_publish_request(std::string_view key, const std::optional<std::string>& plan_id,
                                                      std::optional<int64_t> supersedes, const PlanBodyV1& body);
Json read_plan_publish_answer(bool success, std::string_view text);
Json plan_publish(const std::string& root, const std::optional<std::string>& plan_id, std::optional<int64_t> supersedes,
                  const PlanBodyV1& body, const std::string& key);
bool plan_send_offered();

// ---- release

Json plan_release_error_text(std::string_view code);
Json read_plan_release_answer(bool success, std::string_view text);
Json plan_release(const std::string& root, const std::string& plan_id, int64_t version, const std::string& directive,
                  const std::string& agent_id, const std::string& goal, const std::optional<std::string>& brief);

}  // namespace ondrel
