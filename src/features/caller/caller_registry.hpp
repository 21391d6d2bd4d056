// Who may call the application's loopback MCP endpoints: the sessions the
// application equipped with its tools (and in which role), the token each
// session got in the answer to its own initialize and the process that
// token is bound to, and which session started which worker. Everything is
// kept in memory for the life of the process: a restarted application
// knows no token, so every session initializes again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/failure.hpp"

namespace ondrel {

enum class CallerKind : uint8_t { queen = 0, worker = 1, external = 2, lead = 3 };

// "queen", "worker", "external" or "lead".
std::string_view caller_kind_text(CallerKind kind);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);
// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// 64 lower-case hexadecimal digits from 32 bytes of the system's random
// source; when that cannot be read, two tokens of the cryptographic
// library's own generator, joined. It always answers a token.
std::expected<std::string, Failure> random_token_hex();

struct LocalOrigin {
  uint32_t pid = 0;
};
struct HostOrigin {
  std::string host;
  uint32_t pane = 0;
};
using TokenOrigin = std::variant<LocalOrigin, HostOrigin>;

struct TokenEntry {
  std::string session;
  TokenOrigin origin;
  CallerKind kind = CallerKind::worker;
};

// What a host answers when asked which of its processes holds the socket
// named after a proof: the process there and the session's pane, or a
// refusal sentence.
struct HostProcess {
  uint32_t pid = 0;
  uint32_t pane = 0;
};
using HostProofCheck = std::function<std::expected<HostProcess, std::string>(
    std::string_view host, std::string_view session, std::string_view socket_name)>;

// Limits of the one-time proofs that calls over a host's channel carry.
inline constexpr auto kProofWindow = std::chrono::seconds(1800);
inline constexpr size_t kProofsPerCharge = 4096;
inline constexpr size_t kPendingProofsPerHost = 4096;
inline constexpr size_t kQueenProofStore = 32768;
inline constexpr size_t kOtherProofStore = 262144;

// 1 to 64 characters, each a hexadecimal digit (either case) or '-'.
bool is_caller_session_id(std::string_view id);

class CallerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock that ages ended worker links and host proofs (empty:
  // the real one).
  explicit CallerRegistry(SteadyNow now = {}) : now_(std::move(now)) {}

  // Records that the session was equipped with the tools as an Orchestrator
  // conversation or a worker; its tokens of another kind are dropped.
  void equip_session(std::string_view session, CallerKind kind);
  std::optional<CallerKind> equipped_kind(std::string_view session) const;

  // A new token for the session, replacing its earlier one.
  std::expected<std::string, Failure> issue_session_token(std::string_view session, CallerKind kind,
                                                          TokenOrigin origin);
  std::optional<TokenEntry> find_token(std::string_view token) const;

  void revoke_session_tokens(std::string_view session);
  // Only the tokens bound to that local process; tokens of another process
  // of the session and tokens bound to a host pane stay.
  void revoke_process_tokens(std::string_view session, uint32_t pid);
  // The session is no longer equipped and holds no token; its worker link,
  // if any, starts its grace period; links that ended 30 minutes ago go.
  void unregister_session_caller(std::string_view session);

  // Records that `starter` started `worker`, so the worker's calls are
  // charged to the session at the top of the chain. Invalid ids are ignored.
  void register_worker_token(std::string_view worker, std::string_view starter);
  // The session a worker's calls are charged to, while its link lasts.
  std::optional<std::string> starter_of(std::string_view worker) const;

  // The one-time proof of a call that came over a host's channel: each
  // proof is taken once within 30 minutes, counted against the session (or
  // the session at the top of its worker chain) and checked on the host,
  // without the lock held, through `check`. `counted_now` is true for tool
  // calls, false for an initialize (counted once the host confirmed it).
  std::expected<HostProcess, std::string> check_host_proof(std::string_view host, std::string_view session,
                                                           CallerKind kind, bool counted_now, std::string_view proof,
                                                           std::string_view body, const HostProofCheck& check);

 private:
  struct WorkerLink {
    std::string starter;
    std::optional<Clock::time_point> ended_at;
  };
  Clock::time_point now() const { return read_clock(now_); }
  void drop_tokens_locked(std::string_view session);
  struct ProofRecord {
    std::string charge, host;
    Clock::time_point recorded_at;
    bool queen_store = false;
    bool proven = false;
  };
  void drop_proof_locked(std::unordered_map<std::string, ProofRecord>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, CallerKind, std::less<>> equipped_;
  std::unordered_map<std::string, TokenEntry> tokens_;
  std::map<std::string, WorkerLink, std::less<>> links_;
  const SteadyNow now_;
  std::unordered_map<std::string, ProofRecord> proofs_;
  std::deque<std::pair<Clock::time_point, std::string>> proof_queue_;
  std::map<std::string, size_t, std::less<>> charge_counts_, pending_counts_;
  size_t queen_store_ = 0, other_store_ = 0;
};

// The application's one registry.
CallerRegistry& caller_registry();

// The operations that end a session's standing as a caller, on the
// application's registry: the terminal layer, the stream and protocol
// drivers and the keeper call them when a session's process or the session
// itself ends.
void unregister_session_caller(std::string_view session);
void revoke_process_tokens(std::string_view session, uint32_t pid);
void revoke_session_tokens(std::string_view session);

}  // namespace ondrel
