// Leases on a project's agent bus: who holds which file, symbol or Work
// Graph node. The companion daemon keeps them; this lists them, claims one
// for the person ("cloud-person") and releases any, through the service
// first and the companion tool's bus actions second.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel::bus_coord {

inline constexpr const char* kPersonAgent = "cloud-person";
inline constexpr const char* kNotOffered =
    "This Ondrel has no leases (agent-bus/1 leases need Ondrel 3.12.3 or newer). Update Ondrel to see and release "
    "them here.";

// Whether a text may be handed to the companion tool as one argument: not
// blank, at most 256 bytes, not starting with "-" after leading blanks, no
// control character.
bool bus_arg_is_safe(std::string_view text);

// One lease as the page shows it.
struct BusLease {
  std::string lease_ref;
  std::string resource_kind;
  std::string resource_ref;
  std::optional<std::string> path;
  std::string owner;
  std::optional<std::string> expires_at;

  static constexpr std::string_view record_name = "BusLease";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("lease_ref", &BusLease::lease_ref),
                      field("resource_kind", &BusLease::resource_kind),
                      field("resource_ref", &BusLease::resource_ref),
                      field("path", &BusLease::path),
                      field("owner", &BusLease::owner),
                      field("expires_at", &BusLease::expires_at)};
  }
};

// The project's leases and the way they were read ("service" or "cli").
struct LeaseList {
  Always<true> ok;
  Always<true> offered;
  std::string via;
  std::vector<BusLease> leases;

  static constexpr std::string_view record_name = "LeaseList";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &LeaseList::ok), field("offered", &LeaseList::offered), field("via", &LeaseList::via),
                      field("leases", &LeaseList::leases)};
  }
};

// Why there is no list: whether this Ondrel offers leases at all and the
// way asked, where known.
struct LeasesFailed {
  Always<false> ok;
  std::optional<bool> offered;
  std::optional<std::string> via;
  std::string error;

  static constexpr std::string_view record_name = "LeasesFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &LeasesFailed::ok), field("offered", &LeasesFailed::offered, Omit::when_none),
                      field("via", &LeasesFailed::via, Omit::when_none), field("error", &LeasesFailed::error)};
  }
};

using LeasesAnswer = std::variant<LeaseList, LeasesFailed>;

// A claim's outcome: the lease when granted, the holder when not.
struct LeaseClaim {
  bool granted = false;
  std::optional<BusLease> lease;
  std::optional<std::string> held_by;

  static constexpr std::string_view record_name = "LeaseClaim";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("granted", &LeaseClaim::granted), field("lease", &LeaseClaim::lease),
                      field("held_by", &LeaseClaim::held_by)};
  }
};

// One companion lease record; none when a required member is missing.
std::optional<BusLease> bus_lease_record(const Json& record);
// The same as {lease_ref, resource_kind, resource_ref, path, owner, expires_at}.
std::optional<Json> bus_lease_view(const Json& record);

// The companion tool's answer of the expected kind (or an error it gave);
// none when the tool did not answer or does not know the bus action.
std::optional<Json> bus_cli_answer(const std::vector<std::string>& args, std::string_view kind);

LeasesAnswer bus_leases(const std::string& project_root);
Json bus_leases_body(const std::string& project_root);
// The service's answer is awaited `answer_limit` at most.
std::expected<LeaseClaim, std::string> bus_lease_claim(const std::string& project_root, const std::string& kind,
                                                       const std::string& resource, uint64_t minutes,
                                                       std::chrono::nanoseconds answer_limit = kPostReadLimit);
std::expected<Json, std::string> bus_lease_claim_body(const std::string& project_root, const std::string& kind,
                                                      const std::string& resource, uint64_t minutes);
std::expected<bool, std::string> bus_lease_release_body(const std::string& owner, const std::string& lease);

}  // namespace ondrel::bus_coord
