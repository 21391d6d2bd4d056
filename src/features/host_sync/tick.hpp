// The tick of host sync: this computer's checkouts are moved forward to
// origin where nothing can be lost, each host's scan is read, and every
// difference that is left between this computer, the host and origin is
// answered as a drift with a sentence for the person.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/host_sync/loop.hpp"
#include "records/host_records.hpp"
#include "records/record.hpp"

namespace ondrel {

enum class DriftKind { HostAhead, MacAhead, MacChanges, MacAdopt, Diverged, PushFailed, FetchFailed, MacBlocked };
std::string_view drift_kind_name(DriftKind kind);

}  // namespace ondrel

template <>
struct ondrel::CaseTexts<ondrel::DriftKind> {
  static constexpr std::array<std::string_view, 8> texts{"host_ahead", "mac_ahead",   "mac_changes",  "mac_adopt",
                                                         "diverged",   "push_failed", "fetch_failed", "mac_blocked"};
};

namespace ondrel {

struct Drift {
  std::string alias;
  std::string root;
  std::string path;
  std::optional<std::string> host_path;
  std::string branch;
  DriftKind kind = DriftKind::FetchFailed;
  uint32_t commits = 0;
  std::string text;
  std::optional<std::string> blocked;

  static constexpr std::string_view record_name = "Drift";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using D = Drift;
    return std::tuple{field("alias", &D::alias),         field("root", &D::root),     field("path", &D::path),
                      field("host_path", &D::host_path), field("branch", &D::branch), field("kind", &D::kind),
                      field("commits", &D::commits),     field("text", &D::text),     field("blocked", &D::blocked)};
  }
};

struct SyncResult {
  std::vector<Drift> drift;
  std::vector<std::string> fast_forwarded;
  std::vector<std::string> pushed;
  std::vector<std::pair<std::string, std::string>> mirrors;

  static constexpr std::string_view record_name = "SyncResult";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("drift", &SyncResult::drift), field("fast_forwarded", &SyncResult::fast_forwarded),
                      field("pushed", &SyncResult::pushed), field("mirrors", &SyncResult::mirrors)};
  }
};

Json drift_json(const Drift& d);
Json sync_result_json(const SyncResult& r);

std::expected<SyncResult, std::string> host_sync_tick_run(std::vector<Target> targets, bool fetch);

// The decision half of the tick, over this computer's scan and the hosts'
// scans (which `host_scan` answers per alias).
struct MacPass {
  ScanReport report;
  std::vector<std::string> fast_forwarded;
  std::vector<std::pair<std::string, std::string>> blocked;  // worktree path, file
};
void decide_drifts(const std::vector<Target>& targets, const MacPass& mac, SyncResult& result,
                   const CopiesCompare& compare);

}  // namespace ondrel
