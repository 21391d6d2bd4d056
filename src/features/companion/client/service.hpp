// The connection to the companion daemon: which socket it listens on, a
// start of the daemon when nothing listens (at most once per 300 seconds,
// never while the person has it stopped), its capability document, and one
// process-wide cache through which every service call goes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {

struct ServiceHandle {
  std::string socket;
  Json capabilities;
};

enum class CacheState { Empty, Negative, Usable };
struct CachedService {
  CacheState state = CacheState::Empty;
  ServiceHandle handle;  // with Usable
};

struct AnnouncedSocket {
  std::string socket;
  bool listening = false;
};
struct SocketLookup {
  std::optional<std::string> socket;
  std::optional<AnnouncedSocket> announced;
};

inline constexpr std::chrono::seconds kCacheLifeWithDocument{120};
inline constexpr std::chrono::seconds kCacheLifeWithout{30};
inline constexpr std::chrono::seconds kStartGate{300};

// Called once by the set-up hook: the application's data folder (a later
// call keeps the first), which holds the quiet marker and the record of the
// daemon the application starts, and whether the marker is there.
void set_service_data_folder(const std::filesystem::path& folder);
// The folder recorded above; none before the set-up hook ran.
std::optional<std::filesystem::path> service_data_folder();

std::optional<ServiceHandle> connect_service(bool wait);
CachedService cached_service_handle(bool ignore_age);
// The socket of the cached entry, of any age, also when its capability
// document was refused; none when the cache holds no socket.
std::optional<std::string> cached_service_socket();
// The cached entry, of any age, read under one taking of the cache lock:
// 0 nothing cached, 1 no socket (the daemon is not reachable), 2 a socket
// without the capability document, 3 both.
int cached_link_state();
void forget_service_handle();

SocketLookup find_service_socket();
std::optional<std::string> first_answering_socket(const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> socket_folder_candidates(const std::string& socket);

std::optional<ServiceHandle> service_capabilities();
// (a socket was found, it answered with a capability document)
std::pair<bool, bool> probe_service();
// The time until any HTTP answer to GET "/health", or the reason why none came.
std::expected<std::chrono::nanoseconds, std::string> service_health_probe(std::chrono::nanoseconds limit);
// Runs the health probe (30 seconds) and writes "up" or "down <reason>" into
// `file` whole (through "<file>.part"). Blocking: run it on a thread of its own.
void write_up_check(const std::filesystem::path& file);

bool service_quiet();
void set_service_quiet(bool on);

// ---- pieces with one rule each

// Whether a cache entry of this age is past its lifetime (whole seconds).
bool service_entry_stale(bool has_document, std::chrono::nanoseconds age);
// Whether a start may be tried now.
bool start_allowed(std::optional<std::chrono::steady_clock::time_point> last,
                   std::chrono::steady_clock::time_point now);
// The capability document of an answer: status 200, JSON, "kind"
// "capabilities" and "routes" an array.
std::optional<Json> accept_capabilities(uint16_t status, const std::string& body);
// The announcement in the output of "serve --print-socket --json".
std::optional<AnnouncedSocket> parse_socket_announcement(std::string_view output);

// The clock of the wait (3 seconds) for a daemon this process started to
// accept; empty ones restore the real clock.
void set_service_start_clock(SteadyNow now, SteadySleep sleep);

// Empties the cache, the start gate, the data folder and the quiet state
// (for tests).
void reset_service_state_for_tests();

}  // namespace ondrel
