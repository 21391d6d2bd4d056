// The Landing host's status: the status file it writes (status.json in its
// state folder), read into an immutable `Snapshot` with every text cleaned
// and every list capped, and the JSON form in which a snapshot is handed on.
// The application only reads this file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/hotspot_hints/hotspots.hpp"
#include "records/record.hpp"

namespace ondrel::landing {

inline constexpr size_t kStatusCap = 1048576;

enum class LandState { waiting, checking, landing, landed, refused, reverted };
std::string_view land_state_name(LandState s);
std::optional<LandState> land_state_from(std::string_view name);

struct Entry {
  uint64_t number = 0;
  std::string title;
  LandState state = LandState::waiting;
  std::optional<std::string> reason, since;
  std::optional<uint64_t> position;
  std::optional<std::string> branch, held, head_sha, web_url;

  // The page's form leaves out the head and the address.
  static constexpr std::string_view record_name = "Entry";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("number", &Entry::number), field("title", &Entry::title),
                      field("state", &Entry::state),   field("reason", &Entry::reason),
                      field("since", &Entry::since),   field("position", &Entry::position),
                      field("branch", &Entry::branch), field("held", &Entry::held)};
  }
};

// `seconds` is finite when present.
struct Landed {
  uint64_t number = 0;
  std::optional<std::string> at;
  std::optional<double> seconds;

  static constexpr std::string_view record_name = "Landed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("number", &Landed::number), field("at", &Landed::at), field("seconds", &Landed::seconds)};
  }
};

// A claim as the hotspot hints read it: `trunk` for "trunk_conflict", b
// present only when it differs from a.
using Claim = hotspot_hints::Claim;
using Hotspot = hotspot_hints::Hotspot;

struct Today {
  uint64_t landed = 0, refused = 0, reverted = 0;

  static constexpr std::string_view record_name = "Today";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("landed", &Today::landed), field("refused", &Today::refused),
                      field("reverted", &Today::reverted)};
  }
};

// `source` is "local" or "cloud".
struct Frozen {
  std::optional<std::string> since;
  std::string source = "local";
  std::optional<std::string> reason;
  std::optional<uint64_t> generation;

  static constexpr std::string_view record_name = "Frozen";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("since", &Frozen::since), field("source", &Frozen::source),
                      field("reason", &Frozen::reason), field("generation", &Frozen::generation)};
  }
};

struct Project {
  std::string name, forge, target_branch, trunk_state;
  std::vector<Entry> queue;  // by position (none last), then number
  std::vector<Landed> landed;
  std::vector<Claim> claims;
  std::vector<Hotspot> hotspots;
  Today today;

  // The page's form leaves out the claims and hot spots.
  static constexpr std::string_view record_name = "Project";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using P = Project;
    return std::tuple{field("name", &P::name),
                      field("forge", &P::forge),
                      field("target_branch", &P::target_branch),
                      field("trunk_state", &P::trunk_state),
                      field("queue", &P::queue),
                      field("landed", &P::landed),
                      field("today", &P::today)};
  }
};

struct Snapshot {
  std::vector<Project> projects;
  std::optional<Frozen> frozen;
  std::string mode, generated_at;

  static constexpr std::string_view record_name = "Snapshot";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("mode", &Snapshot::mode), field("generated_at", &Snapshot::generated_at),
                      field("projects", &Snapshot::projects), field("frozen", &Snapshot::frozen)};
  }
};

struct TaskLanding {
  std::string project, forge, target_branch;
  uint64_t number = 0;
  LandState state = LandState::waiting;
  std::optional<std::string> reason, since;
  std::optional<uint64_t> position;

  static constexpr std::string_view record_name = "TaskLanding";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using T = TaskLanding;
    return std::tuple{
        field("project", &T::project), field("forge", &T::forge),      field("target_branch", &T::target_branch),
        field("number", &T::number),   field("state", &T::state),      field("reason", &T::reason),
        field("since", &T::since),     field("position", &T::position)};
  }
};

// The whole content of a status file (or an answer body of that format).
std::expected<Snapshot, std::string> parse_landing_status(std::string_view bytes);
// A snapshot back from its JSON form (no claims, hotspots, heads or links).
std::expected<Snapshot, std::string> snapshot_from_value(const Json& value);
Json serialize_snapshot(const Snapshot& snapshot);
// What the hotspot hints read of a snapshot: names, forges, queue titles,
// claims and hot spots.
hotspot_hints::LandingSnapshot hints_snapshot(const Snapshot& snapshot);

// The first n characters that are no control characters, trimmed.
std::string clip_text(std::string_view text, size_t n);
// A link worth keeping or opening: https, a host without user information,
// at most 2048 bytes, no white space or control characters.
bool is_plain_https_url(std::string_view text);
// A regular file owned by root and writable by nobody else, in a folder of
// the same kind; no link at either place.
bool is_regular_file(const std::filesystem::path& path);

// The status file of this computer's Landing host, or none when it is not
// set up here.
std::optional<std::filesystem::path> local_status_path();

}  // namespace ondrel::landing

namespace ondrel {
template <>
struct CaseTexts<landing::LandState> {
  static constexpr std::array<std::string_view, 6> texts{"waiting", "checking", "landing",
                                                         "landed",  "refused",  "reverted"};
};
}  // namespace ondrel
