// Hotspot hints: for a piece of work, which of its files are busy on the
// Landing host (hot spots, or other open requests that change them too), why,
// and what to do about it. Computed from the latest Landing status snapshot;
// nothing is fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::hotspot_hints {

struct Hotspot {
  std::optional<uint64_t> writes;
  std::string unit;  // the file, or "<file>#<key>"
  std::optional<std::string> pattern;
  bool whole = true;
  std::string file;
};

struct Claim {
  uint64_t a = 0;
  std::optional<uint64_t> b;  // present only when it differs from a
  std::vector<std::string> units;
  bool trunk = false;  // "trunk_conflict": counts for a only
};

struct QueueEntry {
  uint64_t number = 0;
  std::string title;
};

struct LandingProject {
  std::string name;
  std::string forge;
  std::vector<QueueEntry> queue;
  std::vector<Claim> claims;
  std::vector<Hotspot> hotspots;  // at most 64, units distinct
};

struct LandingSnapshot {
  std::vector<LandingProject> projects;
};

// ---- the latest snapshot: the Landing feature stores here each snapshot it
// reads (none after a read that gave none); before the first, every work
// answers no hints.
void set_landing_snapshot(std::shared_ptr<const LandingSnapshot> snapshot);
std::shared_ptr<const LandingSnapshot> latest_landing_snapshot();

// ---- building blocks
// One element of a project's "hotspots" list, or none.
std::optional<Hotspot> read_hotspot(const Json& element);
// The elements read in order, repeated units skipped, at most 64.
std::vector<Hotspot> project_hotspots(const Json& elements);
// Request number to the units it shares in recorded conflicts.
std::map<uint64_t, std::set<std::string>> hotspot_units(const std::vector<Claim>& claims);
struct Mentions {
  std::set<std::string> paths;
  std::set<std::string> names;
};
// The path-like and identifier-like words of a free text.
Mentions hotspot_scan(std::string_view text);
// "src/app.rs#fn:App:run" reads "src/app.rs (function run)".
std::string symbol_kind_label(std::string_view unit);

// {number, title, ref} of another open request of the project.
Json other_request_ref(const LandingProject& project, uint64_t number);

// The answer's shape, as work_hints_text writes it by hand: another open
// request that changes the file, one file's hint, and one work's hints.
struct OtherRequest {
  uint64_t number = 0;
  std::optional<std::string> title;
  std::string ref;

  static constexpr std::string_view record_name = "OtherRequest";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("number", &OtherRequest::number), required("title", &OtherRequest::title),
                      required("ref", &OtherRequest::ref)};
  }
};
struct HotHint {
  std::string project;
  std::string file;
  std::vector<std::string> units;
  std::string why;
  std::string suggestion;
  std::vector<OtherRequest> with;

  static constexpr std::string_view record_name = "HotHint";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    return std::tuple{required("project", &HotHint::project),       required("file", &HotHint::file),
                      required("units", &HotHint::units),           required("why", &HotHint::why),
                      required("suggestion", &HotHint::suggestion), required("with", &HotHint::with)};
  }
};
struct WorkHints {
  std::vector<HotHint> hints;

  static constexpr std::string_view record_name = "WorkHints";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("hints", &WorkHints::hints)}; }
};

// The answer's JSON text: one {"hints": [...]} per element of the `works`
// array, for its first 200, against `snapshot` (none: no hints). Each
// file's hint is written once per call and copied into every work it
// concerns; the order of a work's hints is others first, then more writes,
// then by file, and at most 200 stay.
std::string work_hints_text(const LandingSnapshot* snapshot, const Json& works);
// The same against the latest snapshot.
std::string hotspot_hints_for_works(const Json& works);

}  // namespace ondrel::hotspot_hints
