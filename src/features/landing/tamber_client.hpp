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

namespace ondrel::landing {

inline constexpr uint16_t kDefaultHostPort = 7341;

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

struct TaskReq {
  std::string id;
  uint64_t number = 0;
  std::optional<std::string> branch, url;
};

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
Json land_answer(const std::vector<HostProject>& hello, const std::optional<Land>& land);
Json task_land_answer(const std::vector<HostProject>& hello, const LandList& lands, const TaskReq& req);

// The command bodies.
Json tamber_task_lands_body(const std::vector<TaskReq>& tasks);
std::expected<Json, std::string> tamber_land_body(const TaskReq& req, const std::string& head_sha);

}  // namespace ondrel::landing
