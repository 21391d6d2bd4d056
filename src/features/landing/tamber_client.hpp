// The Tamber client: the Landing host's HTTP API on this computer's loopback
// (its address and sign-in token in the host's state folder), the hello
// handshake that names the projects it lands for, its list of lands and the
// request to land a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/landing/landing_status.hpp"
#include "records/forge_work_records.hpp"
#include "records/record.hpp"

namespace ondrel::landing {

inline constexpr uint16_t kDefaultHostPort = 7341;
// A request that got no answer at all.
inline constexpr std::string_view kLandingUnreachable = "Could not reach Landing on this computer.";

struct LandingFiles {
  std::filesystem::path addr, token;
};

// A failure with a sentence, or without one: Landing is not set up here.
struct HostFailure {
  std::optional<std::string> sentence;
};

struct HostAnswer {
  uint16_t status = 0;
  std::string body;
};

struct HostProject {
  std::string name;
  std::optional<std::string> forge, target_branch;
};

struct Land {
  std::string state, head_sha, id, project;
  uint64_t number = 0;
  std::optional<std::string> task, reason;
  std::optional<uint64_t> position;
  std::optional<std::string> held, since, web_url;
};

struct UnreadableLand {
  std::optional<std::string> task, project;
  std::optional<uint64_t> number;
};

struct LandList {
  std::vector<Land> lands;
  std::vector<UnreadableLand> unreadable;
};

// A task the landing tracker holds: the shared request record.
using TaskReq = ondrel::TaskReq;

std::optional<LandingFiles> landing_api_files();
// None when the host wrote no address; the base URL; or a sentence.
std::expected<std::optional<std::string>, std::string> read_landing_address(const std::filesystem::path& addr);
std::expected<HostAnswer, HostFailure> landing_request(const LandingFiles& files, const std::string& path,
                                                       const std::optional<std::string>& body);
std::expected<std::string, std::string> check_landing_answer(uint16_t status, const std::string& body);
std::expected<std::vector<HostProject>, HostFailure> landing_hello(const LandingFiles& files, const std::string& base,
                                                                   std::chrono::steady_clock::time_point now);
void forget_hello(const LandingFiles& files);
std::optional<std::string> clean_short_text(const Json& value);

std::optional<std::string> land_task_key(std::string_view id);
std::optional<Land> read_land(const Json& value);
std::expected<LandList, std::string> read_lands(const std::string& body);
std::optional<std::string> resolve_land_project(const std::vector<HostProject>& hello, const LandList& lands,
                                                const std::vector<std::string>& status_names, const TaskReq& req);
// The host's part of a land beside its place in the queue.
struct LandRecord {
  std::string head_sha;
  std::optional<std::string> held;
  bool final_ = false, in_flight = false;
  std::optional<std::string> web_url;

  static constexpr std::string_view record_name = "LandRecord";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = LandRecord;
    return std::tuple{field("head_sha", &R::head_sha), field("held", &R::held), field("final", &R::final_),
                      field("in_flight", &R::in_flight), field("web_url", &R::web_url)};
  }
};

// A task's land as the host lists it.
struct LandFound {
  Always<true> present, ok, found;
  TaskLanding landing;
  LandRecord land;

  static constexpr std::string_view record_name = "LandFound";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = LandFound;
    return std::tuple{field("present", &R::present), field("ok", &R::ok), field("found", &R::found),
                      field("landing", &R::landing), field("land", &R::land)};
  }
};
// The host answered and has no land of the task (or only a superseded one).
struct LandNotFound {
  Always<true> present, ok;
  Always<false> found;

  static constexpr std::string_view record_name = "LandNotFound";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = LandNotFound;
    return std::tuple{field("present", &R::present), field("ok", &R::ok), field("found", &R::found)};
  }
};
// Landing is set up here but its host could not be read.
struct LandsError {
  Always<true> present;
  Always<false> ok, found;
  std::string error;

  static constexpr std::string_view record_name = "LandsError";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = LandsError;
    return std::tuple{field("present", &R::present), field("ok", &R::ok), field("found", &R::found),
                      field("error", &R::error)};
  }
};
// Landing is not set up here (or the task cannot be named to it).
struct LandingAbsent {
  Always<false> present;

  static constexpr std::string_view record_name = "LandingAbsent";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("present", &LandingAbsent::present)}; }
};
using LandAnswer = std::variant<LandFound, LandNotFound>;
using TaskLandAnswer = std::variant<LandFound, LandNotFound, LandsError, LandingAbsent>;

// Every asked task's land, by task id in the order asked.
struct TaskLands {
  Always<true> present, ok;
  OrderedNames<TaskLandAnswer> tasks;

  static constexpr std::string_view record_name = "TaskLands";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = TaskLands;
    return std::tuple{field("present", &R::present), field("ok", &R::ok), field("tasks", &R::tasks)};
  }
};
using TaskLandsAnswer = std::variant<TaskLands, LandsError, LandingAbsent>;

LandAnswer land_answer(const std::vector<HostProject>& hello, const std::optional<Land>& land);
TaskLandAnswer task_land_answer(const std::vector<HostProject>& hello, const LandList& lands, const TaskReq& req);

// The command bodies.
TaskLandsAnswer tamber_task_lands_body(const std::vector<TaskReq>& tasks);
std::expected<LandAnswer, std::string> tamber_land_body(const TaskReq& req, const std::string& head_sha);

}  // namespace ondrel::landing
