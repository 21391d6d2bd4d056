// The insides of HostFileService, for the folder's own files: the tables behind
// client.cpp and helpers.cpp. Not for other features.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "features/hostfs/host_session.hpp"
#include "features/hostfs/shared_bytes.hpp"

namespace ondrel {

struct HostfsLinkRecord {
  HostLink link;
  std::optional<SteadyClock::time_point> failed_at;
  HostfsSessionPtr session;
};

struct HostfsCachedAnswer {
  HostfsReply reply;
  uint64_t stamp = 0;
  uint64_t size = 0;
};

struct HostfsCachedFile {
  SharedBytes bytes;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  uint64_t stamp = 0;
};

struct HostfsState {
  // Set when the state is made; read without a lock.
  HostfsTransport transport;
  SteadyNow clock;

  std::mutex prepare_mu;
  HostPreparationStep prepare;

  std::mutex links_mu;
  std::map<std::string, HostfsLinkRecord> links;

  std::mutex start_locks_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks;

  // Answers of read-only requests, by host and request.
  std::mutex cache_mu;
  std::unordered_map<std::string, HostfsCachedAnswer> cache;
  uint64_t cache_size = 0;
  uint64_t cache_counter = 0;

  // Host files read, by host and path.
  std::mutex read_mu;
  std::map<std::pair<std::string, std::string>, HostfsCachedFile> read_cache;
  uint64_t read_size = 0;
  uint64_t read_counter = 0;
};

class HostFileService;

// The state the service holds.
std::shared_ptr<HostfsState> hostfs_state(const HostFileService& files);

// Lets go of the host's open session; its link record stays.
void drop_host_session(HostfsState& st, const std::string& host);

}  // namespace ondrel
