// The application side of the host file service: one session per host,
// started on first use over the host's shared SSH connection and shared by
// every feature. Requests are matched to replies by id with a time limit; a
// lost link fails every waiting request and the next request starts a fresh
// session. A link record per host feeds `remote_link`, and an answer cache
// lets read-only requests be answered with their last good answer while the
// host is offline.
//
// A failure with the code not_connected means the host could not be reached
// (its sentence begins with "offline:"); the code missing means the file,
// folder or program is not there, not_a_file a path that holds no file, and
// unsupported a path outside what the host's service may reach.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/host_session.hpp"

namespace ondrel {

class Dispatcher;
class HostFileService;

// The largest body the service produces for `read` and `git`.
inline constexpr uint64_t kHostfsMaxBody = 167772160;
// The largest reply body the client accepts; a larger one ends the session.
inline constexpr uint64_t kHostfsReplyMax = kHostfsMaxBody + (1u << 20);
// The limit of one call through `hostfs_call`, in seconds.
inline constexpr uint32_t kHostfsCallLimitS = 45;
// Answers larger than this are not kept in the answer cache.
inline constexpr uint64_t kHostfsCacheEntryMax = 8u << 20;
inline constexpr uint64_t kHostfsCacheMax = 64u << 20;

using HostfsResult = std::expected<HostfsReply, Failure>;

// The host's open, alive session, or a new one after the two `hello`
// handshakes. Within 4 s of a failed start it fails at once with
// "offline: <host> is not reachable (<error>)"; every failure to start has
// the code not_connected.
std::expected<HostfsSessionPtr, Failure> start_hostfs_helper(HostFileService& files, const std::string& host);

// One request on one session; `limit_s` whole seconds for the reply.
HostfsResult hostfs_request(HostfsSession& session, const std::string& host, const Json& request, std::string_view body,
                            uint32_t limit_s);

// While one lives, the host calls of its thread reach the host every time:
// no answer comes from the answer cache or, for a host that is offline,
// from the read cache; a read sends no "if unchanged" guard. For callers
// that keep no state between calls. Nested scopes keep the outer one's.
class FreshHostCalls {
 public:
  FreshHostCalls();
  ~FreshHostCalls();
  FreshHostCalls(const FreshHostCalls&) = delete;
  FreshHostCalls& operator=(const FreshHostCalls&) = delete;

 private:
  bool outer_;
};
// Whether a FreshHostCalls scope lives on this thread.
bool fresh_host_calls();

// Session, request (45 s), reply check and answer cache (never inside a
// FreshHostCalls scope). A reply that is not ok fails as hostfs_refusal says.
HostfsResult hostfs_call(HostFileService& files, const std::string& host, const Json& request, std::string_view body,
                         bool may_cache);

// The failure of a reply that is not ok: "missing" (code missing), else the
// service's `err` with the code of its `kind` ("not_a_file" not_a_file,
// "outside" and "not_offered" unsupported, "no_forge" no_remote, "no_login"
// needs_login, none for another or none), else "failed".
Failure hostfs_refusal(const Json& head);

// The host's home folder as the service reported it; one start attempt when
// it is not known yet.
std::optional<std::string> hostfs_session(HostFileService& files, const std::string& host);

// A copy of the host's link record (an empty record for a host never used).
HostLink lookup_host_link(HostFileService& files, const std::string& host);
// {up, reconnecting, error, since_ms, rtt_ms, home}, null for empty fields.
Json host_link_json(const HostLink& link);
// Lets go of the host's open session (the shared connection of the host is
// being closed): the link record stays, down and reconnecting, with its home
// folder, and the next request starts the service again.
void drop_host_session(HostFileService& files, const std::string& host);

}  // namespace ondrel
