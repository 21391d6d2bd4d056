// The cloud's team stop through the companion tool's "cloud stop" words:
// the status read, the stop of the whole team and its release, with the
// tool's printed answer read into small outcomes for the interface. A page
// the cloud asks the person to confirm on is passed on only when it lies on
// the cloud's own https origin.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr size_t kStepUpUrlMax = 2048;
inline constexpr size_t kTeamNameMax = 200;
inline constexpr size_t kWhyMax = 200;

// What one run of the tool gave: its output, or the runner's failure (a
// missing tool is not_installed).
struct CloudStopRun {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};
using CloudStopResult = std::expected<CloudStopRun, Failure>;

std::vector<std::string> cloud_stop_args(const std::string& reason);
std::vector<std::string> cloud_release_args(const std::string& slug, const std::optional<std::string>& note);
std::optional<std::string> clip_release_note(const std::optional<std::string>& note);

// The cloud's stop as the tool reported it.
struct LiveStop {
  bool stopped = false;
  std::optional<std::string> since;
  std::optional<std::string> by;
  std::optional<std::string> reason;
  std::optional<uint64_t> generation;

  static constexpr std::string_view record_name = "LiveStop";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("stopped", &LiveStop::stopped), field("since", &LiveStop::since),
                      field("by", &LiveStop::by), field("reason", &LiveStop::reason),
                      field("generation", &LiveStop::generation)};
  }
};

// No usable status: the stop is not known.
struct LiveStopUnknown {
  std::nullptr_t stopped = nullptr;

  static constexpr std::string_view record_name = "LiveStopUnknown";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("stopped", &LiveStopUnknown::stopped)}; }
};

using LiveStopAnswer = std::variant<LiveStop, LiveStopUnknown>;

enum class CloudConfirmed { confirmed };
enum class CloudStepUp { step_up };
enum class CloudFailed { refused, unreachable };

}  // namespace ondrel

template <>
struct ondrel::CaseTexts<ondrel::CloudConfirmed> {
  static constexpr std::array<std::string_view, 1> texts{"confirmed"};
};
template <>
struct ondrel::CaseTexts<ondrel::CloudStepUp> {
  static constexpr std::array<std::string_view, 1> texts{"step-up"};
};
template <>
struct ondrel::CaseTexts<ondrel::CloudFailed> {
  static constexpr std::array<std::string_view, 2> texts{"refused", "unreachable"};
};

namespace ondrel {

// The cloud took the stop (or its release).
struct CloudStopConfirmed {
  CloudConfirmed cloud = CloudConfirmed::confirmed;
  std::optional<std::string> since;
  std::optional<uint64_t> generation;

  static constexpr std::string_view record_name = "CloudStopConfirmed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("cloud", &CloudStopConfirmed::cloud), field("since", &CloudStopConfirmed::since),
                      field("generation", &CloudStopConfirmed::generation)};
  }
};

// The person confirms on the cloud's own page first.
struct CloudStopStepUp {
  CloudStepUp cloud = CloudStepUp::step_up;
  std::string url;

  static constexpr std::string_view record_name = "CloudStopStepUp";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("cloud", &CloudStopStepUp::cloud), field("url", &CloudStopStepUp::url)};
  }
};

// Refused or not reached, with why; `browser` when the cloud's page is the
// way left.
struct CloudStopFailed {
  CloudFailed cloud = CloudFailed::refused;
  std::string why;
  bool browser = false;

  static constexpr std::string_view record_name = "CloudStopFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("cloud", &CloudStopFailed::cloud), field("why", &CloudStopFailed::why),
                      field("browser", &CloudStopFailed::browser, Omit::when_false)};
  }
};

using CloudStopAnswer = std::variant<CloudStopConfirmed, CloudStopStepUp, CloudStopFailed>;

// {stopped, since, by, reason, generation} or {stopped: null}.
LiveStopAnswer cloud_stop_status(const CloudStopResult& run);
Json read_cloud_stop_status(const CloudStopResult& run);
// {cloud: "confirmed"|"step-up"|"refused"|"unreachable", ...}.
CloudStopAnswer cloud_stop_answer(const CloudStopResult& run, const std::optional<std::string>& web);
Json read_cloud_stop_answer(const CloudStopResult& run, const std::optional<std::string>& web);

std::optional<std::string> https_origin(std::string_view address);
std::optional<std::string> same_origin_url(const Json& value, const std::optional<std::string>& web);
bool says_not_available_here(std::string_view message);

// The runs themselves (the tool in the home folder, 25 seconds).
LiveStopAnswer team_stop_live_status();
CloudStopAnswer run_cloud_stop_command(const std::vector<std::string>& words, const std::optional<std::string>& web);

}  // namespace ondrel
