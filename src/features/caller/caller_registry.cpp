/*
 * Keeps the standing of callers in memory: which sessions are equipped, their tokens, whom a
 * worker's calls are charged to, and the one-time proofs of calls from hosts. One mutex guards all
 * of these tables, and methods ending in "_locked" expect it to be held already. The mutex is not
 * recursive, so a method holding it must not call a public one that locks. A host proof passes
 * through two locked stages with the host's check between them, and its record carries the state
 * from the first to the second.
 */
#include "features/caller/caller_registry.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// How long an ended worker link is kept, so that late calls of the worker are still charged to its
// starter.
constexpr auto kLinkGrace = std::chrono::seconds(1800);

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string_view caller_kind_text(CallerKind kind) {
  switch (kind) {
    case CallerKind::queen: return "queen";
    case CallerKind::worker: return "worker";
    case CallerKind::external: return "external";
    case CallerKind::lead: return "lead";
  }
  // Reached for a value outside the enumeration, as from a cast; the switch itself covers the four
  // named kinds.
  return "external";
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xAB gives digits 10
  // and 11, "ab". A negative char would index outside the table.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length is passed explicitly because a digest may contain zero bytes; 32 bytes become 64
  // digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, Failure> random_token_hex() {
  char buf[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has until all 32 are filled.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The library's own generator stands in when the system's source
      // cannot be read: a token is always made.
      return new_random_token() + new_random_token();
    }
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(buf, sizeof buf));
}

// Tests length and characters, not where the hyphens stand.
bool is_caller_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!is_hex_digit(c) && c != '-') return false;
  return true;
}

void CallerRegistry::equip_session(std::string_view session, CallerKind kind) {
  std::lock_guard lk(mu_);
  equipped_[std::string(session)] = kind;
  // A change of role ends the tokens issued under the old one, since a token entry carries its
  // kind. Tokens of the same kind stay valid.
  std::erase_if(tokens_, [&](const auto& t) { return t.second.session == session && t.second.kind != kind; });
}

std::optional<CallerKind> CallerRegistry::equipped_kind(std::string_view session) const {
  std::lock_guard lk(mu_);
  auto it = equipped_.find(session);
  if (it == equipped_.end()) return std::nullopt;
  return it->second;
}

// The caller must hold mu_, which lets a drop and a following insert happen as one step.
void CallerRegistry::drop_tokens_locked(std::string_view session) {
  std::erase_if(tokens_, [&](const auto& t) { return t.second.session == session; });
}

std::expected<std::string, Failure> CallerRegistry::issue_session_token(std::string_view session, CallerKind kind,
                                                                        TokenOrigin origin) {
  // The random source is read before the lock: no input or output under it.
  auto token = random_token_hex();
  if (!token) return token;
  std::lock_guard lk(mu_);
  // Dropping and inserting under one lock means no other thread sees the session with two tokens,
  // or with none between the old and the new.
  drop_tokens_locked(session);
  tokens_[*token] = TokenEntry{std::string(session), std::move(origin), kind};
  return token;
}

// Returns a copy, which stays usable after the lock is released even if the token is revoked
// meanwhile.
std::optional<TokenEntry> CallerRegistry::find_token(std::string_view token) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void CallerRegistry::revoke_session_tokens(std::string_view session) {
  std::lock_guard lk(mu_);
  drop_tokens_locked(session);
}

void CallerRegistry::revoke_process_tokens(std::string_view session, uint32_t pid) {
  std::lock_guard lk(mu_);
  std::erase_if(tokens_, [&](const auto& t) {
    // Null for a token bound to a host pane, so such a token is kept whatever the pid is.
    const auto* local = std::get_if<LocalOrigin>(&t.second.origin);
    return t.second.session == session && local && local->pid == pid;
  });
}

void CallerRegistry::unregister_session_caller(std::string_view session) {
  std::lock_guard lk(mu_);
  if (auto it = equipped_.find(session); it != equipped_.end()) equipped_.erase(it);
  drop_tokens_locked(session);
  const auto t = now();
  // The sweep of old links happens here and nowhere else, so a link can outlast its 30 minutes
  // until some session is next unregistered.
  std::erase_if(links_, [&](const auto& l) { return l.second.ended_at && t - *l.second.ended_at >= kLinkGrace; });
  // The first end time is kept: unregistering again does not extend the grace period.
  if (auto it = links_.find(session); it != links_.end() && !it->second.ended_at) it->second.ended_at = t;
}

void CallerRegistry::register_worker_token(std::string_view worker, std::string_view starter) {
  if (!is_caller_session_id(worker) || !is_caller_session_id(starter)) return;
  std::lock_guard lk(mu_);
  // A worker known already keeps its first starter, and only its end is cleared. A resumed worker
  // is therefore charged as before, whichever starter is named now.
  if (auto it = links_.find(worker); it != links_.end()) {
    it->second.ended_at.reset();
    return;
  }
  // Resolved one step now, so every worker of a chain is charged to the
  // session at its top.
  std::string charge(starter);
  // One lookup is enough because stored starters are already resolved. If A starts B, B maps to A;
  // if B then starts C, C maps to A as well. This relies on B being registered before C.
  if (auto up = links_.find(starter); up != links_.end()) charge = up->second.starter;
  links_[std::string(worker)] = WorkerLink{std::move(charge), std::nullopt};
}

std::optional<std::string> CallerRegistry::starter_of(std::string_view worker) const {
  std::lock_guard lk(mu_);
  auto it = links_.find(worker);
  if (it == links_.end()) return std::nullopt;
  return it->second.starter;
}

CallerRegistry& caller_registry() {
  // Built on first use, which the language makes thread-safe, and shared by the free functions
  // below.
  static CallerRegistry registry;
  return registry;
}

void unregister_session_caller(std::string_view session) { caller_registry().unregister_session_caller(session); }
void revoke_process_tokens(std::string_view session, uint32_t pid) {
  caller_registry().revoke_process_tokens(session, pid);
}
void revoke_session_tokens(std::string_view session) { caller_registry().revoke_session_tokens(session); }

// Takes one proof out of the tables and gives back what it was counted under. The caller holds mu_
// and deals with the proof's queue entry itself.
void CallerRegistry::drop_proof_locked(std::unordered_map<std::string, ProofRecord>::iterator it) {
  // Removes a counter that reaches zero, so the maps do not gather entries for sessions and hosts
  // with no proofs left.
  auto lower = [](std::map<std::string, size_t, std::less<>>& counts, const std::string& key) {
    auto c = counts.find(key);
    if (c != counts.end() && --c->second == 0) counts.erase(c);
  };
  const ProofRecord& r = it->second;
  // The proven flag decides which counters hold this record: charge and store once proven, the
  // host's pending count before. It must match how the record was counted, or the totals drift.
  if (r.proven) {
    lower(charge_counts_, r.charge);
    size_t& store = r.queen_store ? queen_store_ : other_store_;
    if (store > 0) --store;
  } else {
    lower(pending_counts_, r.host);
  }
  // Must come last, because r refers into the record being erased.
  proofs_.erase(it);
}

// Records the proof first and asks the host second, so the same proof arriving during the check is
// refused as used. Afterwards the record is confirmed, or removed if the host refused.
std::expected<HostProcess, std::string> CallerRegistry::check_host_proof(std::string_view host,
                                                                         std::string_view session, CallerKind kind,
                                                                         bool counted_now, std::string_view proof_text,
                                                                         std::string_view body,
                                                                         const HostProofCheck& check) {
  const std::string proof(text::trim(proof_text));
  if (proof.size() != 64 || !std::all_of(proof.begin(), proof.end(), is_hex_digit))
    return std::unexpected("This call from a host carries no proof of its process.");
  // Proofs are stored under their hash, so the proof text itself is not kept in the tables.
  const std::string key = sha256_hex(proof);
  const bool queen = kind == CallerKind::queen;
  // A queen is charged to itself, any other kind to its starter if it has one. starter_of locks
  // mu_, so this has to run before the lock below.
  std::string charge(session);
  if (!queen)
    if (auto starter = starter_of(session)) charge = *starter;
  const std::string id(session);
  Clock::time_point recorded;
  {
    std::lock_guard lk(mu_);
    const auto now = this->now();
    // Entries are added under the lock with a steady clock, so the oldest is in front and the loop
    // can stop at the first one still inside the window. A proof aged exactly 1800 seconds is
    // dropped.
    while (!proof_queue_.empty() && now - proof_queue_.front().first >= kProofWindow) {
      auto [at, old] = std::move(proof_queue_.front());
      proof_queue_.pop_front();
      // The time is compared as well as the key, so an old queue entry cannot remove a newer
      // record of the same proof.
      if (auto it = proofs_.find(old); it != proofs_.end() && it->second.recorded_at == at) drop_proof_locked(it);
    }
    if (proofs_.contains(key)) return std::unexpected("This call's proof was used already.");
    const std::string limit = std::to_string(kProofsPerCharge);
    // With 4095 proofs counted a call passes and brings the count to 4096; the next is refused.
    // Unproven initializes are not in this count.
    if (auto c = charge_counts_.find(charge); c != charge_counts_.end() && c->second >= kProofsPerCharge) {
      if (charge == id)
        return std::unexpected("Session " + id + " made more than " + limit +
                               " host calls in the last 30 minutes; its calls are refused until older ones expire.");
      return std::unexpected("Session " + id + " and the worker that started it (" + charge + ") made more than " +
                             limit +
                             " host calls in the last 30 minutes; its calls are refused until older ones expire.");
    }
    // Queens have a store of their own, so a flood of worker calls cannot use up their room.
    size_t& store = queen ? queen_store_ : other_store_;
    if (store >= (queen ? kQueenProofStore : kOtherProofStore)) {
      std::map<std::string, size_t> per_charge;
      for (const auto& [_, r] : proofs_)
        if (r.proven && r.queen_store == queen) ++per_charge[r.charge];
      std::string holder = "nobody";
      size_t most = 0;
      // The strict comparison keeps the first of equals: with "a" and "b" at 5 each, "a" is named.
      for (const auto& [c, n] : per_charge)
        if (n > most) most = n, holder = c;
      return std::unexpected("The app's store of host proofs is full; this call of session " + id +
                             " is refused. The biggest holder is session " + holder + ".");
    }
    // A tool call is counted at once. An initialize waits in the host's pending count, so that an
    // unconfirmed one does not use up the allowance of the session it names.
    if (counted_now) {
      ++store;
      ++charge_counts_[charge];
    } else {
      auto& pending = pending_counts_[std::string(host)];
      if (pending >= kPendingProofsPerHost)
        return std::unexpected(std::to_string(kPendingProofsPerHost) + " unproven calls from host " +
                               std::string(host) + " are in their check already; this initialize naming session " + id +
                               " is refused.");
      ++pending;
    }
    // Kept for the second stage, where it tells this call's record from a later one under the same
    // key.
    recorded = now;
    proofs_[key] = ProofRecord{charge, std::string(host), now, queen, counted_now};
    proof_queue_.emplace_back(now, key);
  }
  // The name the caller's socket must carry binds the proof to this body.
  const std::string name = sha256_hex(proof + sha256_hex(body));
  // Runs without the lock, so other callers are not held up while the host answers. An empty check
  // counts as a refusal and is undone like one below.
  auto answer = check ? check(host, session, name) : std::unexpected(std::string("The host's check is not available."));
  std::lock_guard lk(mu_);
  // Looked up afresh, since the tables may have changed during the check. If the record has
  // expired meanwhile, ours is false and no counter is touched.
  auto it = proofs_.find(key);
  const bool ours = it != proofs_.end() && it->second.recorded_at == recorded;
  if (!answer) {
    if (ours) {
      drop_proof_locked(it);
      // The queue entry goes with the record, so a refused proof leaves nothing behind and its
      // counts are given back.
      auto q = std::find_if(proof_queue_.begin(), proof_queue_.end(),
                            [&](const auto& e) { return e.second == key && e.first == recorded; });
      if (q != proof_queue_.end()) proof_queue_.erase(q);
    }
  } else if (ours && !it->second.proven) {
    // Moves a confirmed initialize from the pending count to the charge and store counts. Counters
    // and flag change under one lock, so a later drop lowers the right ones.
    auto& pending = pending_counts_[it->second.host];
    if (pending > 0 && --pending == 0) pending_counts_.erase(it->second.host);
    it->second.proven = true;
    ++charge_counts_[it->second.charge];
    ++(queen ? queen_store_ : other_store_);
  }
  return answer;
}

}  // namespace ondrel
