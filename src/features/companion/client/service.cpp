/*
 * Finds the tool's daemon socket, starts the daemon when nothing accepts a connection, and keeps
 * the last outcome, good or bad, in one process-wide cache. The full path is connect_service:
 * cache, connect lock, cache again, socket lookup, start, capabilities read, then the outcome is
 * stored. service_capabilities and probe_service use the same lookup but start nothing, and the
 * health probe goes round the cache and clears it. A stop flag, mirrored in a marker file, holds
 * back starts only, so a daemon that already runs is still used.
 */
#include "features/companion/client/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/socket_http.hpp"

namespace ondrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCapabilitiesPath = "/v1/local/capabilities";
constexpr auto kConnectProbeLimit = std::chrono::seconds(2);
constexpr auto kCapabilitiesLimit = std::chrono::seconds(5);
// Counted from the return of the "serve --daemon" run, which has its own 10 seconds before this.
constexpr auto kStartWait = std::chrono::seconds(3);

// One outcome in three forms: no socket, a socket whose capabilities could not be read, or both.
// Only the last makes a usable handle.
struct Entry {
  std::optional<std::string> socket;
  std::optional<Json> capabilities;
  Clock::time_point read_at;
};

std::mutex g_cache_mu;
std::optional<Entry> g_cache;
// Held through lookup, start and capabilities read, so it can be held for seconds. g_cache_mu is
// taken inside it and only for short copies, which lets cache readers go on meanwhile.
std::mutex g_connect_mu;
std::mutex g_gate_mu;
// When a start was last tried, whether or not it worked; guarded by g_gate_mu.
std::optional<Clock::time_point> g_last_start;
std::atomic<bool> g_quiet{false};
// Held across the flag and its marker file, so the file always says what
// the flag says after concurrent stops and starts.
std::mutex g_quiet_mu;
std::mutex g_folder_mu;
std::optional<fs::path> g_app_folder;
std::mutex g_start_clock_mu;
SteadyNow g_start_now;  // the clock of the wait for a started daemon; empty: the real one
SteadySleep g_start_sleep;

std::optional<fs::path> app_folder() {
  std::lock_guard lk(g_folder_mu);
  return g_app_folder;
}

// Present while the person has stopped the service in Settings.
fs::path quiet_marker(const fs::path& folder) { return folder / "ondrel-service-stopped"; }

void store_entry(Entry e) {
  std::lock_guard lk(g_cache_mu);
  g_cache = std::move(e);
}

// The file check comes first, so a missing socket costs no connection attempt. A file alone proves
// nothing, as a dead daemon can leave one behind; the connection decides and is dropped at once.
bool socket_accepts(const std::string& socket) {
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0) return false;
  return open_service_socket(socket, kConnectProbeLimit).has_value();
}

std::vector<std::string> candidate_sockets() {
  std::vector<std::string> out;
  for (const auto& dir : ondrel_data_dir_lookup()) out.push_back((dir / "daemon.sock").string());
  return out;
}

std::optional<Json> read_capabilities(const std::string& socket, bool count) {
  const auto start = Clock::now();
  auto answer = socket_http_request(socket, "GET", kCapabilitiesPath, std::nullopt, kCapabilitiesLimit);
  // The statistics judge the status alone: a 200 whose document is then refused below still counts
  // as a success.
  if (count)
    record_call_stats(std::string("socket GET ") + kCapabilitiesPath, Clock::now() - start,
                      answer && answer->status == 200);
  if (!answer) return std::nullopt;
  return accept_capabilities(answer->status, answer->body);
}

// Starts the daemon (under the connect lock); the socket that accepted
// afterwards, or none.
std::optional<std::string> start_daemon(const SocketLookup& lookup) {
  {
    std::lock_guard lk(g_gate_mu);
    if (!start_allowed(g_last_start, Clock::now())) return std::nullopt;
    // Set before the run and under the same lock as the check, so a failed start also uses up the
    // gate and two callers cannot both pass it.
    g_last_start = Clock::now();
  }
  // The snapshots must be taken before the run; afterwards they could already show the new daemon
  // and would not tell it from an older one. The announced socket may lie outside the usual
  // folders, so its folder is added.
  std::vector<fs::path> watch = ondrel_data_dir_lookup();
  if (lookup.announced) watch.push_back(fs::path(lookup.announced->socket).parent_path());
  std::vector<DaemonSnapshot> before;
  for (const auto& dir : watch)
    if (auto snap = daemon_snapshot(dir)) before.push_back(std::move(*snap));

  auto out = run_ondrel_capped({"serve", "--daemon"}, std::nullopt, std::chrono::seconds(10), std::nullopt);
  bool started_ok = out && out->ok;
  std::optional<uint32_t> announced_pid;
  if (out) {
    announced_pid = parse_daemon_started_pid(out->stderr_text);
    if (!announced_pid) announced_pid = parse_daemon_started_pid(out->stdout_text);
  }

  // An announced path is the only one waited for; without one, each data folder's socket is tried
  // in lookup order.
  std::vector<std::string> wait_for = lookup.announced ? std::vector<std::string>{lookup.announced->socket}
                                                       : candidate_sockets();
  std::optional<std::string> accepted;
  SteadyNow now;
  SteadySleep sleep;
  {
    // Copied out so that the lock is not held while the loop sleeps.
    std::lock_guard lk(g_start_clock_mu);
    now = g_start_now;
    sleep = g_start_sleep;
  }
  const auto began = read_clock(now);
  // The wait happens even when the run failed, since an accepting socket is what counts. Time is
  // checked only between rounds: with quick probes and 100 ms pauses that is about 30 rounds, and
  // a slow probe can carry the last one past 3 seconds.
  while (!accepted) {
    if (read_clock(now) - began >= kStartWait) break;
    for (const auto& s : wait_for)
      if (socket_accepts(s)) {
        accepted = s;
        break;
      }
    if (!accepted) sleep_on(sleep, std::chrono::milliseconds(100));
  }
  if (!accepted) return std::nullopt;
  // Until the set-up hook names the data folder nothing is recorded, and so
  // nothing is stopped at exit.
  if (auto folder = app_folder())
    record_own_daemon_at(*folder / kOwnDaemonFile, started_ok, announced_pid, before, *accepted,
                         socket_folder_candidates(*accepted));
  return accepted;
}

}  // namespace

bool service_entry_stale(bool has_document, std::chrono::nanoseconds age) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  return whole >= (has_document ? kCacheLifeWithDocument : kCacheLifeWithout);
}

// The first start is free; a later one is allowed from exactly kStartGate after the last.
bool start_allowed(std::optional<Clock::time_point> last, Clock::time_point now) {
  return !last || now - *last >= kStartGate;
}

// A 200 answer with {"kind":"capabilities"} alone is refused, because "routes" must be there and
// be an array.
std::optional<Json> accept_capabilities(uint16_t status, const std::string& body) {
  if (status != 200) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto kind = doc->find("kind");
  auto routes = doc->find("routes");
  if (kind == doc->end() || *kind != "capabilities" || routes == doc->end() || !routes->is_array()) return std::nullopt;
  return *doc;
}

// Lines that are not JSON are passed over, but every branch below returns true, so a first JSON
// line of another kind ends the search with none. After "starting", the line
// {"kind":"service.socket","socket":"/a/daemon.sock"} is found, with listening false because the
// field is absent.
std::optional<AnnouncedSocket> parse_socket_announcement(std::string_view output) {
  std::optional<AnnouncedSocket> found;
  // The first line that parses decides.
  for_each_json_line(output, [&](Json& v) {
    if (!v.is_object()) return true;
    auto kind = v.find("kind");
    auto socket = v.find("socket");
    if (kind == v.end() || *kind != "service.socket" || socket == v.end() || !socket->is_string()) return true;
    auto listening = v.find("listening");
    found = AnnouncedSocket{socket->get<std::string>(), listening != v.end() && *listening == true};
    return true;
  });
  return found;
}

// The first folder stays for the life of the process; later calls change nothing. The stop flag is
// loaded from the marker here, and a marker that cannot be checked counts as absent.
void set_service_data_folder(const fs::path& folder) {
  std::lock_guard lk(g_folder_mu);
  if (g_app_folder) return;
  g_app_folder = folder;
  std::error_code ec;
  g_quiet = fs::exists(quiet_marker(folder), ec);
}

// An empty result means there is no fresh answer and the caller should look; Negative means a
// recent attempt failed. With ignore_age an expired entry still answers.
CachedService cached_service_handle(bool ignore_age) {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return {};
  if (!ignore_age && service_entry_stale(g_cache->capabilities.has_value(), Clock::now() - g_cache->read_at)) return {};
  if (g_cache->socket && g_cache->capabilities)
    return {CacheState::Usable, ServiceHandle{*g_cache->socket, *g_cache->capabilities}};
  return {CacheState::Negative, {}};
}

std::optional<std::string> cached_service_socket() {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return std::nullopt;
  return g_cache->socket;
}

// 0 nothing cached, 1 no socket, 2 a socket without capabilities, 3 both; the entry's age is not
// considered.
int cached_link_state() {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return 0;
  if (!g_cache->socket) return 1;
  return g_cache->capabilities ? 3 : 2;
}

void forget_service_handle() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

std::optional<std::string> first_answering_socket(const std::vector<fs::path>& folders) {
  for (const auto& dir : folders) {
    std::string socket = (dir / "daemon.sock").string();
    if (socket_accepts(socket)) return socket;
  }
  return std::nullopt;
}

// "/a/daemon.sock" gives "/a"; a bare "daemon.sock" has no parent, so the usual data folders are
// returned.
std::vector<fs::path> socket_folder_candidates(const std::string& socket) {
  fs::path parent = fs::path(socket).parent_path();
  if (!parent.empty()) return {parent};
  return ondrel_data_dir_lookup();
}

// Tries the folders first, as asking the tool costs a child process. The socket is set only when
// it accepted a connection; an announcement without it still tells start_daemon which path to
// watch.
SocketLookup find_service_socket() {
  if (auto s = first_answering_socket(ondrel_data_dir_lookup())) return {s, std::nullopt};
  if (!supports_print_socket()) return {};
  auto out = run_ondrel_capped({"serve", "--print-socket", "--json"}, std::nullopt, std::chrono::seconds(4),
                               std::nullopt);
  if (!out) return {};
  auto announced = parse_socket_announcement(out->stdout_text);
  if (!announced) return {};
  if (announced->listening && socket_accepts(announced->socket)) return {announced->socket, announced};
  return {std::nullopt, announced};
}

std::optional<ServiceHandle> connect_service(bool wait) {
  auto cached = cached_service_handle(false);
  if (cached.state == CacheState::Usable) return cached.handle;
  if (cached.state == CacheState::Negative) return std::nullopt;

  // With the lock taken, a caller that may not wait gets even an expired handle rather than block
  // behind a start.
  std::unique_lock connect(g_connect_mu, std::try_to_lock);
  if (!connect.owns_lock()) {
    if (!wait) {
      auto any = cached_service_handle(true);
      if (any.state == CacheState::Usable) return any.handle;
      return std::nullopt;
    }
    connect.lock();
  }
  // Another thread may have stored its outcome since the first check; without this second look
  // each waiting caller would repeat the lookup and perhaps the start.
  cached = cached_service_handle(false);
  if (cached.state == CacheState::Usable) return cached.handle;
  if (cached.state == CacheState::Negative) return std::nullopt;

  SocketLookup lookup = find_service_socket();
  std::optional<std::string> socket = lookup.socket;
  if (!socket) {
    if (!g_quiet) socket = start_daemon(lookup);
    if (!socket) {
      // Storing the failure lets the next callers return at once until the entry expires.
      store_entry({std::nullopt, std::nullopt, Clock::now()});
      return std::nullopt;
    }
  }
  auto caps = read_capabilities(*socket, true);
  // The entry takes a copy, so this must come before the move below.
  store_entry({socket, caps, Clock::now()});
  if (!caps) return std::nullopt;
  return ServiceHandle{*socket, std::move(*caps)};
}

// Unlike connect_service, it looks again despite a fresh Negative entry, and stores only a
// success, so a failure here leaves the cache as it was.
std::optional<ServiceHandle> service_capabilities() {
  auto cached = cached_service_handle(false);
  if (cached.state == CacheState::Usable) return cached.handle;
  auto lookup = find_service_socket();
  if (!lookup.socket) return std::nullopt;
  auto caps = read_capabilities(*lookup.socket, false);
  if (!caps) return std::nullopt;
  store_entry({lookup.socket, caps, Clock::now()});
  return ServiceHandle{*lookup.socket, std::move(*caps)};
}

// First: a socket accepts connections; second: it answers with a capabilities document, "routes"
// not being required. Nothing is stored.
std::pair<bool, bool> probe_service() {
  if (cached_service_handle(false).state == CacheState::Usable) return {true, true};
  auto lookup = find_service_socket();
  if (!lookup.socket) return {false, false};
  auto answer = socket_http_request(*lookup.socket, "GET", kCapabilitiesPath, std::nullopt, kCapabilitiesLimit);
  if (!answer || answer->status != 200) return {true, false};
  auto doc = json::parse(answer->body);
  bool ok = doc && doc->is_object() && doc->contains("kind") && (*doc)["kind"] == "capabilities";
  return {true, ok};
}

std::expected<std::chrono::nanoseconds, std::string> service_health_probe(std::chrono::nanoseconds limit) {
  forget_service_handle();
  const auto start = Clock::now();
  std::string reason = "no attempt fit in the time limit";
  for (;;) {
    auto left = limit - (Clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) break;
    // With 1.5 seconds left the request gets 1.5, otherwise 2. The lookup before it has its own
    // limits, so the whole probe can outlast `limit`.
    auto attempt = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(2));
    auto lookup = find_service_socket();
    if (lookup.socket) {
      auto answer = socket_http_request(*lookup.socket, "GET", "/health", std::nullopt, attempt);
      // Any HTTP answer counts as up, whatever its status.
      if (answer) {
        forget_service_handle();
        return Clock::now() - start;
      }
      if (!answer.error().text) reason = "nothing accepts a connection on " + *lookup.socket;
      else reason = *lookup.socket + " took the connection but gave no answer (" + *answer.error().text + ")";
    } else if (lookup.announced) {
      reason = "nothing listens on " + lookup.announced->socket;
    } else if (auto candidates = candidate_sockets(); !candidates.empty()) {
      reason = "nothing listens on " + candidates.front();
    } else {
      reason = "nothing listens on Ondrel's socket (no data folder found)";
    }
    left = limit - (Clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(250)));
  }
  forget_service_handle();
  return std::unexpected(reason);
}

void write_up_check(const fs::path& file) {
  auto verdict = service_health_probe(std::chrono::seconds(30));
  std::string line;
  if (verdict) {
    line = "up\n";
  } else {
    std::string reason = verdict.error();
    // Line breaks become spaces so that the file stays one line.
    for (char& c : reason)
      if (c == '\r' || c == '\n') c = ' ';
    line = "down " + reason + "\n";
  }
  // Written beside the target and renamed over it, so a reader never meets a half-written line; a
  // failed write leaves the old file in place.
  fs::path part = file;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << line;
    if (!out.flush()) {
      std::error_code ec;
      fs::remove(part, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) fs::remove(part, ec);
}

std::optional<fs::path> service_data_folder() { return app_folder(); }

bool service_quiet() { return g_quiet; }

void set_service_quiet(bool on) {
  {
    std::lock_guard lk(g_quiet_mu);
    g_quiet = on;
    // Before the data folder is known only the flag changes.
    if (auto folder = app_folder()) {
      std::error_code ec;
      if (on) (void)write_file_atomic(quiet_marker(*folder), "stopped in Settings > Ondrel\n", {.mode = 0600});
      else fs::remove(quiet_marker(*folder), ec);
    }
  }
  // Otherwise a cached failure would hold back the next connect after the service is allowed
  // again, and a cached handle would outlive the stop.
  forget_service_handle();
}

void set_service_start_clock(SteadyNow now, SteadySleep sleep) {
  std::lock_guard lk(g_start_clock_mu);
  g_start_now = std::move(now);
  g_start_sleep = std::move(sleep);
}

void reset_service_state_for_tests() {
  forget_service_handle();
  {
    std::lock_guard lk(g_gate_mu);
    g_last_start.reset();
  }
  {
    std::lock_guard lk(g_folder_mu);
    g_app_folder.reset();
  }
  // Comes with the folder reset above, so the next set_service_data_folder call can load the flag
  // afresh. The start clock and any marker file are left as they are.
  g_quiet = false;
}

}  // namespace ondrel
