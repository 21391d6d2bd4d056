// The companion daemon's event streams: one thread per watched project
// folder (at most 6) reads the server-sent events of its folder, reconnects
// with back-off, tells the page which event types arrive live
// ("ondrel-channel") and forwards each event ("ondrel-event"). The streams
// only speed things up; without them the page polls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/json_read.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

inline constexpr size_t kMaxWatchedRoots = 6;
// No wait for a stream's next bytes lasts more than 45 s; the keep-alives
// between events keep a quiet stream open.
inline constexpr std::chrono::seconds kEventStreamReadLimit{45};
// One event (its lines up to the blank line), a chunk, a line (a chunk's
// size line among them) and the unfinished part of a line are each at most
// 8 MiB: a snapshot of the message view (200 rows) is far smaller, and a
// stream that goes past it ends rather than grow without bound.
inline constexpr size_t kMaxEventBytes = 8u << 20;

// The folders to follow: trimmed, existing directories (an entry holding a
// NUL byte is none), no repeats, the first six; the list replaces the
// watched roots.
std::vector<std::string> normalize_watch_roots(const std::vector<std::string>& roots);
void set_watched_roots(const std::vector<std::string>& roots);
std::vector<std::string> watched_roots();

struct LiveInfo {
  std::vector<std::string> types;
  std::optional<std::string> version;
};

// The live state, or none while no stream is live.
std::optional<Json> live_payload();
// Replaces the stream's live entry (none removes it) and emits "ondrel-channel".
void set_stream_live(AppHandle& app, uint64_t stream_id, const std::string& root, const std::optional<LiveInfo>& info);

// The next wait after an attempt: 2 s after a hello, else twice the smaller
// of the last wait and 30 s.
std::chrono::seconds next_stream_backoff(std::chrono::seconds last, bool hello);

// What one connection asks for.
struct StreamRequest {
  std::string path;  // with its query
  std::vector<std::string> types;
  bool all_messages = false;
  bool message_view = false;
};
// None when the daemon has no event path, no type is left, or the root is
// empty. `view_query` is appended for a message-view stream.
std::optional<StreamRequest> stream_request(const Json& capabilities, const std::string& root, bool primary,
                                            const std::string& view_query);

// A chunk-size line: before ";", trimmed, hexadecimal with an optional "+".
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// Server-sent event lines, one at a time.
struct StreamEvent {
  std::string name;
  Json data;
};
class EventLineParser {
 public:
  std::optional<StreamEvent> line(std::string_view text);
  // Whether the lines of one event (up to its blank line) went past
  // `kMaxEventBytes`; from then on no line is taken and the stream is to end.
  bool too_large() const { return too_large_; }

 private:
  std::string name_, data_;
  size_t event_bytes_ = 0;
  bool too_large_ = false;
};

// One connection from opening to its end; true when a hello arrived.
bool follow_event_stream(AppHandle& app, const ServiceHandle& service, const std::string& root, bool primary,
                         const std::atomic<bool>& running, uint64_t stream_id,
                         std::chrono::nanoseconds read_limit = kEventStreamReadLimit);
// A stream thread's body; ends once `running` is false.
void run_project_stream(AppHandle& app, std::string root, bool primary, std::shared_ptr<std::atomic<bool>> running);

// The supervisor's map and one pass over the watched roots. `start` starts
// a stream thread; a key whose thread did not start stays in the map all
// the same, without a stream until it leaves the list and comes back.
using StreamKey = std::pair<std::string, bool>;
using StreamStarter = std::function<void(const std::string& root, bool primary, std::shared_ptr<std::atomic<bool>>)>;
void supervisor_pass(std::map<StreamKey, std::shared_ptr<std::atomic<bool>>>& streams,
                     const std::vector<std::string>& roots, const StreamStarter& start);
// Thread body of "ondrel-events"; never returns.
[[noreturn]] void run_event_supervisor(AppHandle& app);
// Starts the supervisor thread once; a failure leaves the page polling.
void spawn_event_supervisor(AppHandle& app);

// Empties the watched roots and the live list (for tests).
void reset_event_streams_for_tests();

}  // namespace ondrel
