// Team plans through the companion tool: the plan updates of a project
// folder (cached per folder), publishing a version and releasing an offered
// version to one agent after the person confirmed its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "records/plan_bodies.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr std::chrono::seconds kPlanCallLimit{25};

// ---- plan updates

// The companion tool's plan updates document, release ids removed.
struct PlanUpdatesListed {
  Always<true> ok;
  Always<true> available;
  Json doc;

  static constexpr std::string_view record_name = "PlanUpdatesListed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanUpdatesListed::ok), field("available", &PlanUpdatesListed::available),
                      field("doc", &PlanUpdatesListed::doc)};
  }
};
// Nothing to list: the tool's error code, "no_project", or null.
struct PlanUpdatesUnavailable {
  Always<true> ok;
  Always<false> available;
  std::optional<std::string> code;

  static constexpr std::string_view record_name = "PlanUpdatesUnavailable";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanUpdatesUnavailable::ok), field("available", &PlanUpdatesUnavailable::available),
                      field("code", &PlanUpdatesUnavailable::code)};
  }
};
// The tool did not run (`error`), or the account changed twice while it
// ran (`code` "account_changed").
struct PlanUpdatesFailed {
  Always<false> ok;
  Always<false> available;
  std::optional<std::string> error;
  std::optional<std::string> code;

  static constexpr std::string_view record_name = "PlanUpdatesFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanUpdatesFailed::ok), field("available", &PlanUpdatesFailed::available),
                      field("error", &PlanUpdatesFailed::error, Omit::when_none),
                      field("code", &PlanUpdatesFailed::code, Omit::when_none)};
  }
};
using PlanUpdatesAnswer = std::variant<PlanUpdatesListed, PlanUpdatesUnavailable, PlanUpdatesFailed>;

// The interface's answer for a companion answer text: available with the
// release ids removed, or unavailable with the error's code (or null).
PlanUpdatesAnswer read_plan_updates_answer(std::string_view text);
// The no-project answer for a blank root or one beginning with "--"; none
// for a root whose plans are read.
std::optional<PlanUpdatesAnswer> plan_updates_refusal(const std::string& root);
// The answer for the root, from the cache while it is fresh on `now` (empty:
// the real clock). A refused root gets the no-project answer and nothing
// runs.
PlanUpdatesAnswer plan_updates(const std::string& root, const SteadyNow& now = {});
// Whether the companion tool's capabilities list the cloud plan verb for
// its command line.
bool cli_offers_cloud_plan_verb(const std::optional<Json>& capabilities, std::string_view verb);
void clear_plan_updates_cache();

// ---- publish

bool is_valid_plan_id(std::string_view id);
// The compact request, or none when a rule is broken.
std::optional<std::string> build_plan_publish_request(std::string_view key, const std::optional<std::string>& plan_id,
                                                      std::optional<int64_t> supersedes, const PlanBodyV1& body);

// A published version, or the refusal's code (with the version the tool
// holds now for "stale_version").
struct PlanPublished {
  Always<true> ok;
  std::string plan_id;
  int64_t version = 0;

  static constexpr std::string_view record_name = "PlanPublished";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanPublished::ok), field("plan_id", &PlanPublished::plan_id),
                      field("version", &PlanPublished::version)};
  }
};
struct PlanNotPublished {
  Always<false> ok;
  std::string code;
  std::optional<int64_t> current_version;

  static constexpr std::string_view record_name = "PlanNotPublished";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanNotPublished::ok), field("code", &PlanNotPublished::code),
                      field("current_version", &PlanNotPublished::current_version, Omit::when_none)};
  }
};
using PlanPublishAnswer = std::variant<PlanPublished, PlanNotPublished>;

PlanPublishAnswer read_plan_publish_answer(bool success, std::string_view text);
// The request to publish, or the "invalid_argument" refusal when the root is
// blank, begins with "--" or is no folder, or a rule of the request breaks.
std::expected<std::string, PlanNotPublished> plan_publish_request(const std::string& root,
                                                                  const std::optional<std::string>& plan_id,
                                                                  std::optional<int64_t> supersedes,
                                                                  const PlanBodyV1& body, const std::string& key);
// Hands the request to the companion tool in the root; the plan updates
// cache is emptied afterwards, whatever the answer.
PlanPublishAnswer run_plan_publish(const std::string& request, const std::string& root);
// Both steps in turn.
PlanPublishAnswer plan_publish(const std::string& root, const std::optional<std::string>& plan_id,
                               std::optional<int64_t> supersedes, const PlanBodyV1& body, const std::string& key);
bool plan_send_offered();

// ---- release

// Whether the tool released it (true when it did not say), or the refusal's
// code and sentence.
struct PlanReleased {
  Always<true> ok;
  bool released = true;

  static constexpr std::string_view record_name = "PlanReleased";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanReleased::ok), field("released", &PlanReleased::released)};
  }
};
struct PlanNotReleased {
  Always<false> ok;
  std::string code;
  std::string error;

  static constexpr std::string_view record_name = "PlanNotReleased";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &PlanNotReleased::ok), field("code", &PlanNotReleased::code),
                      field("error", &PlanNotReleased::error)};
  }
};
using PlanReleaseAnswer = std::variant<PlanReleased, PlanNotReleased>;

PlanNotReleased plan_release_error_text(std::string_view code);
PlanReleaseAnswer read_plan_release_answer(bool success, std::string_view text);
// The "invalid_argument" refusal when the request's root, plan id, version,
// directive or agent id breaks its rule; none when all hold.
std::optional<PlanNotReleased> plan_release_refusal(const std::string& root, const std::string& plan_id,
                                                    int64_t version, const std::string& directive,
                                                    const std::string& agent_id);
// The release of a request that passed those checks; the plan updates cache
// is emptied afterwards, whatever the answer.
PlanReleaseAnswer release_plan(const std::string& root, const std::string& plan_id, int64_t version,
                               const std::string& directive, const std::string& agent_id, const std::string& goal,
                               const std::optional<std::string>& brief);
// Both steps in turn.
PlanReleaseAnswer plan_release(const std::string& root, const std::string& plan_id, int64_t version,
                               const std::string& directive, const std::string& agent_id, const std::string& goal,
                               const std::optional<std::string>& brief);

}  // namespace ondrel
