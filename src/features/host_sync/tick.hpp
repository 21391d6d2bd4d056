// The tick of host sync: this computer's checkouts are moved forward to
// origin where nothing can be lost, each host's scan is read, and every
// difference that is left between this computer, the host and origin is
// answered as a drift with a sentence for the person.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/host_sync/loop.hpp"
#include "records/host_records.hpp"

namespace ondrel {

enum class DriftKind { HostAhead, MacAhead, MacChanges, MacAdopt, Diverged, PushFailed, FetchFailed, MacBlocked };
std::string_view drift_kind_name(DriftKind kind);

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
};

struct SyncResult {
  std::vector<Drift> drift;
  std::vector<std::string> fast_forwarded;
  std::vector<std::string> pushed;
  std::vector<std::pair<std::string, std::string>> mirrors;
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
