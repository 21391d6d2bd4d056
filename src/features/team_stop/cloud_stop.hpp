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
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr size_t kStepUpUrlMax = 2048;
inline constexpr size_t kTeamNameMax = 200;
inline constexpr size_t kWhyMax = 200;

// What one run of the tool gave: its output, or the runner's failure text.
struct CloudStopRun {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};
using CloudStopResult = std::expected<CloudStopRun, std::string>;

std::vector<std::string> cloud_stop_args(const std::string& reason);
std::vector<std::string> cloud_release_args(const std::string& slug, const std::optional<std::string>& note);
std::optional<std::string> clip_release_note(const std::optional<std::string>& note);

// {stopped, since, by, reason, generation} or {stopped: null}.
Json read_cloud_stop_status(const CloudStopResult& run);
// {cloud: "confirmed"|"step-up"|"refused"|"unreachable", ...}.
Json read_cloud_stop_answer(const CloudStopResult& run, const std::optional<std::string>& web);

std::optional<std::string> https_origin(std::string_view address);
std::optional<std::string> same_origin_url(const Json& value, const std::optional<std::string>& web);
bool says_not_available_here(std::string_view message);

// The runs themselves (the tool in the home folder, 25 seconds).
Json team_stop_live_status();
Json run_cloud_stop_command(const std::vector<std::string>& words, const std::optional<std::string>& web);

}  // namespace ondrel
