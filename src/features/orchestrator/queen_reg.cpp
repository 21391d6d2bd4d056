/*
 * Changes to the set happen under its mutex and send nothing by themselves; a wake or a due time
 * makes the worker run a pass. The pass copies the due entries, sends each one through the
 * registrar with the mutex released, and writes the answer back only if the entry's sequence
 * number is still the one copied. Outcomes worth telling leave through queen_reg_note, as do
 * refusals found before an entry is made.
 */
#include "features/orchestrator/queen_reg.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/routes.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

namespace {

using Clock = RegistrationSet::Clock;

// The 20th failed removal drops the entry. The 19 waits before it are 5, 10, 20 and 40 s, then
// fifteen of 60 s: 975 s in all, plus the requests themselves.
constexpr uint32_t kRemovalTries = 20;
constexpr std::chrono::seconds kUnsupportedWait{300};
constexpr std::chrono::seconds kIdleWait{3600};
// An entry can fall due while a pass is busy with slow requests. This floor leaves a gap before
// the next pass, so the worker cannot spin.
constexpr std::chrono::milliseconds kShortestWait{50};
constexpr const char* kRefusedId = "the session id is not one Ondrel takes";

// Tries 0, 1, 2 and 3 give 5, 10, 20 and 40 s; 4 gives 80, cut to 60. The shift is clamped because
// the count can grow past 63, where shifting would be undefined.
uint64_t delay_s(uint32_t tries) { return std::min<uint64_t>(uint64_t{5} << std::min<uint32_t>(tries, 4), 60); }

// Goes by code point, not by byte, so a control character of several bytes is dropped whole; the
// rest is copied as its original bytes.
std::string without_controls(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = text::next_code_point(s, i);
    if (text::is_control(c)) continue;
    out.append(s.substr(at, i - at));
  }
  return out;
}

// Atomic because the notifier reads it both on the worker's thread and on the thread of a caller
// whose id or host was refused.
std::atomic<AppHandle*> g_app{nullptr};
std::mutex g_files_mu;
std::weak_ptr<HostFileService> g_files;

// The process's registrar: this computer's daemon, or a host's file service
// while the application's lives.
RegistrationAnswer process_reg_call(const std::optional<std::string>& host, bool add, const std::string& id,
                                    const std::string& name) {
  // The strong reference keeps the service alive through the request, while the mutex is held only
  // to take it, so queen_reg_set_files never waits for a host.
  std::shared_ptr<HostFileService> files;
  {
    std::lock_guard lk(g_files_mu);
    files = g_files.lock();
  }
  if (!files) {
    if (host) return RegistrationAnswer::failed("not confirmed (the host file service is not running)");
    // The local branch of queen_reg_call does not touch the service, so an empty one fills the
    // parameter.
    HostFileService none;
    return queen_reg_call(none, host, add, id, name);
  }
  return queen_reg_call(*files, host, add, id, name);
}

// The worker's wake signal: a counter under a mutex, so a wake that comes
// while a pass runs starts the next turn at once.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  bool started = false;
};
Wake& wake_signal() {
  // Never destroyed, so the worker can still use it while the process's statics are torn down at
  // exit.
  static Wake* w = new Wake;
  return *w;
}

void worker_loop() {
  Wake& w = wake_signal();
  uint64_t seen = 0;
  for (;;) {
    {
      std::lock_guard lk(w.mu);
      // Read before the pass, not after it. If a wake raises the count from 3 to 4 during the
      // pass, seen is still 3, the wait ends at once and the new work is not left for an hour.
      seen = w.count;
    }
    RegistrationSet& set = queen_registrations();
    set.pass(Clock::now());
    const auto now = Clock::now();
    auto until = now + kIdleWait;
    if (auto due = set.next_due()) until = std::max(*due, now + kShortestWait);
    std::unique_lock lk(w.mu);
    w.cv.wait_until(lk, until, [&] { return w.count != seen; });
  }
}

}  // namespace

std::string_view registration_state_label(RegistrationState s) {
  switch (s) {
    case RegistrationState::pending: return "Pending";
    case RegistrationState::registered: return "Registered";
    case RegistrationState::unsupported: return "Unsupported";
    case RegistrationState::failed: return "Failed";
    case RegistrationState::removing: return "Removing";
  }
  return "Pending";
}

Json registration_note_json(const RegistrationNote& n) { return write_record(n); }

// The host is stripped as well as the reason, because the sentence is written between escape codes
// and a stray control character could end the dim style or move the cursor.
std::string registration_terminal_text(const RegistrationNote& n) {
  const std::string h = n.host ? without_controls(*n.host) : std::string("this computer");
  const std::string w = n.why ? without_controls(*n.why) : std::string("no reason given");
  // Used only by the failed and removing sentences. A refused id or an abandoned removal has no
  // retry time and ends in a plain full stop.
  const std::string retry = n.retry_s ? ". Trying again in " + std::to_string(*n.retry_s) + " s." : std::string(".");
  switch (n.state) {
    case RegistrationState::pending: return "Registering as Orchestrator with Ondrel on " + h + "\u2026";
    case RegistrationState::registered: return "Registered as Orchestrator with Ondrel on " + h + ".";
    case RegistrationState::unsupported:
      return "Not registered as Orchestrator on " + h + ": " + w +
             ". Bus posts as the Orchestrator are marked unverified there until Ondrel is updated.";
    case RegistrationState::failed: return "Not registered as Orchestrator with Ondrel on " + h + ": " + w + retry;
    case RegistrationState::removing:
      return "Could not remove the Orchestrator registration on " + h + ": " + w + retry;
  }
  return {};
}

std::string registration_terminal_bytes(const RegistrationNote& n) {
  return "\r\n\x1b[2m[Ondrel] " + registration_terminal_text(n) + "\x1b[0m\r\n";
}

// Size is in bytes, which equals characters here since only ASCII passes: "abc-123" has 7 and is
// refused, "abc-1234" has 8 and passes.
bool is_queen_registration_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// ---- the set

size_t RegistrationSet::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>{}(k.id);
  return k.host ? h ^ (std::hash<std::string>{}(*k.host) * 31 + 1) : h;
}

RegistrationSet::RegistrationSet(Registrar registrar, RegistrationNotifier notifier)
    : registrar_(std::move(registrar)), notifier_(std::move(notifier)) {}

// Numbers run across the whole set, so an entry erased and made again under the same key cannot
// match a copy that pass took of the old one.
uint64_t RegistrationSet::next_seq() { return seq_.fetch_add(1) + 1; }

// Starts the entry over as pending even if it was registered, so a new name is sent, and overrides
// an unfinished removal of the same key.
void RegistrationSet::update(const std::string& id, const std::optional<std::string>& host, const std::string& name) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  // A session that moved leaves its old host.
  for (auto& [key, e] : entries_) {
    // An entry already on its way out keeps its count and due time, so repeated updates do not put
    // off the point where its removal is given up.
    if (key.id != id || key.host == host || e.state == RegistrationState::removing) continue;
    e.state = RegistrationState::removing;
    e.why.reset();
    e.due = now;
    e.seq = next_seq();
    e.tries = 0;
  }
  Entry fresh;
  fresh.name = name;
  fresh.due = now;
  fresh.seq = next_seq();
  // If the person was told of a failure, that must survive the replacement, or the later success
  // would go unannounced.
  if (auto it = entries_.find(Key{id, host}); it != entries_.end()) fresh.told = it->second.told;
  entries_[Key{id, host}] = std::move(fresh);
}

// The filter's host only decides whether a missing entry is made first; the loop then marks the
// id's entries on every host. With an entry on A and a filter on B, both A and B end up removing.
// False means there was nothing to mark.
bool RegistrationSet::forget(const std::string& id, const ForgetFilter& filter) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  // A registration an earlier run made is removed too.
  if (!filter.any && !entries_.contains(Key{id, filter.host})) {
    Entry removal;
    removal.due = now;
    removal.state = RegistrationState::removing;
    entries_[Key{id, filter.host}] = std::move(removal);
  }
  bool marked = false;
  for (auto& [key, e] : entries_) {
    if (key.id != id) continue;
    e.state = RegistrationState::removing;
    e.why.reset();
    e.due = now;
    e.seq = next_seq();
    e.tries = 0;
    marked = true;
  }
  return marked;
}

// A registered entry is sent again too. Since the state becomes pending, pass treats even an
// unchanged failure reason as new, so the person hears the result of the retry.
void RegistrationSet::retry(const std::string& id) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  for (auto& [key, e] : entries_) {
    if (key.id != id || e.state == RegistrationState::removing) continue;
    e.state = RegistrationState::pending;
    e.tries = 0;
    e.due = now;
    e.seq = next_seq();
  }
}

// Registrar and notifier are both called without mu_, so a slow host does not block the set's
// other callers, and either may call back into the set.
void RegistrationSet::pass(Clock::time_point now) {
  struct Copy {
    Key key;
    std::string name;
    uint64_t seq;
    bool add;
  };
  std::vector<Copy> due;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_)
      if (e.state != RegistrationState::registered && e.due <= now)
        due.push_back(Copy{key, e.name, e.seq, e.state != RegistrationState::removing});
  }
  for (const auto& c : due) {
    const RegistrationAnswer answer = registrar_(c.key.host, c.add, c.key.id, c.name);
    // Made-up times in tests lie ahead of the clock; the real worker's
    // "now" is the time after the request.
    const auto after = std::max(now, Clock::now());
    std::optional<RegistrationNote> note;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(c.key);
      // An update, forget or retry came in while the request ran. The answer no longer fits what
      // is wanted, and the entry is already due again in its new state.
      if (it == entries_.end() || it->second.seq != c.seq) continue;
      Entry& e = it->second;
      RegistrationNote n{c.key.id, c.key.host, e.state, std::nullopt, std::nullopt};
      using K = RegistrationAnswer::Kind;
      if (e.state != RegistrationState::removing) {
        if (answer.kind == K::registered) {
          // Read before it is cleared: a first success stays silent, one that follows a reported
          // failure is announced.
          const bool told = e.told;
          e.state = RegistrationState::registered;
          e.why.reset();
          e.tries = 0;
          e.told = false;
          if (told) note = RegistrationNote{c.key.id, c.key.host, RegistrationState::registered, {}, {}};
        } else if (answer.kind == K::unsupported) {
          // Must be worked out before state and why are overwritten. The same answer every 300 s
          // is thus told once.
          const bool fresh = e.state != RegistrationState::unsupported || e.why != answer.why;
          e.state = RegistrationState::unsupported;
          e.why = answer.why;
          e.due = after + kUnsupportedWait;
          e.told = true;
          if (fresh) note = RegistrationNote{c.key.id, c.key.host, RegistrationState::unsupported, answer.why, {}};
        } else {
          const bool fresh = e.state != RegistrationState::failed || e.why != answer.why;
          // Taken before the count is raised, so the first failure waits 5 s and the note names
          // the wait that due really uses.
          const uint64_t wait = delay_s(e.tries);
          e.state = RegistrationState::failed;
          e.why = answer.why;
          // Failed adds are retried without limit, so the count stops at its maximum; wrapping to
          // 0 would shorten the wait to 5 s again.
          if (e.tries != UINT32_MAX) ++e.tries;
          e.due = after + std::chrono::seconds(wait);
          e.told = true;
          if (fresh) note = RegistrationNote{c.key.id, c.key.host, RegistrationState::failed, answer.why, wait};
        }
      } else if (answer.kind != K::failed) {
        // Unsupported ends a removal just as a confirmed one does, and without a note.
        entries_.erase(it);
      } else if (e.tries + 1 < kRemovalTries) {
        // Marking the removal cleared why, so its first failure is told and later ones only when
        // the reason changes.
        const bool fresh = e.why != answer.why;
        const uint64_t wait = delay_s(e.tries);
        ++e.tries;
        e.why = answer.why;
        e.due = after + std::chrono::seconds(wait);
        if (fresh) note = RegistrationNote{c.key.id, c.key.host, RegistrationState::removing, answer.why, wait};
      } else {
        // With tries at 19 this is the 20th failure, as 19 + 1 is not below 20. The missing retry
        // time tells the reader that no more requests follow.
        note = RegistrationNote{c.key.id,
                                c.key.host,
                                RegistrationState::removing,
                                answer.why + "; given up after " + std::to_string(kRemovalTries) + " tries",
                                {}};
        entries_.erase(it);
      }
    }
    if (note && notifier_) notifier_(*note);
  }
}

std::optional<Clock::time_point> RegistrationSet::next_due() const {
  std::lock_guard lk(mu_);
  std::optional<Clock::time_point> first;
  // A registered entry keeps its old due time, which lies in the past; counting it would make the
  // worker run an empty pass every 50 ms.
  for (const auto& [key, e] : entries_)
    if (e.state != RegistrationState::registered && (!first || e.due < *first)) first = e.due;
  return first;
}

std::optional<RegistrationState> RegistrationSet::state_of(const std::string& id,
                                                           const std::optional<std::string>& host) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(Key{id, host});
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}

size_t RegistrationSet::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- the process's set and its worker

RegistrationSet& queen_registrations() {
  static RegistrationSet* set = new RegistrationSet(&process_reg_call, &queen_reg_note);
  return *set;
}

void queen_reg_wake() {
  Wake& w = wake_signal();
  std::lock_guard lk(w.mu);
  // Raised under the mutex that a new worker needs for its first read, so its first turn already
  // covers this wake.
  ++w.count;
  if (!w.started) {
    // Without its worker no Rovur would ever be registered, and nothing
    // would say so: a system that refuses the thread ends the process.
    if (!start_named_thread("", worker_loop)) {
      log_line("", "failed to spawn thread");
      std::abort();
    }
    w.started = true;
  }
  w.cv.notify_all();
}

void queen_reg_retry_now(const std::string& id) {
  queen_registrations().retry(id);
  queen_reg_wake();
}

void queen_reg_set_files(std::weak_ptr<HostFileService> host_files) {
  std::lock_guard lk(g_files_mu);
  g_files = std::move(host_files);
}

void queen_reg_set_app(AppHandle* app) {
  g_app.store(app);
  queen_reg_wake();
}

void queen_reg_update(const std::string& id, const std::optional<std::string>& host, const std::string& name) {
  queen_registrations().update(id, host, name);
}

bool queen_reg_forget(const std::string& id, const ForgetFilter& filter) {
  return queen_registrations().forget(id, filter);
}

// Refusals leave no entry, so they are not retried, and an earlier entry of the same id stays as
// it was.
void queen_reg_sync_session(const std::string& id, const std::optional<std::string>& host, const std::string& name) {
  if (!is_queen_registration_id(id)) {
    queen_reg_note(RegistrationNote{id, host, RegistrationState::failed, kRefusedId, std::nullopt});
    return;
  }
  auto accepted = normalize_host_arg(host);
  if (!accepted) {
    queen_reg_note(RegistrationNote{id, host, RegistrationState::failed, accepted.error(), std::nullopt});
    return;
  }
  queen_reg_update(id, *accepted, name);
  queen_reg_wake();
}

void queen_reg_forget_session(const std::string& id, const std::optional<std::string>& host) {
  if (!is_queen_registration_id(id)) return;
  ForgetFilter filter = ForgetFilter::every_host();
  if (host) {
    if (auto accepted = normalize_host_arg(host)) filter = ForgetFilter::on(*accepted);
  }
  if (queen_reg_forget(id, filter)) queen_reg_wake();
}

// ---- one request

RegistrationAnswer queen_reg_judge_answer(bool add, const std::string& id, uint64_t status, std::string_view body) {
  const std::string a = std::string(add ? "Ondrel on the host did not list the session (HTTP "
                                        : "Ondrel on the host did not confirm the removal (HTTP ") +
                        std::to_string(status) + ")";
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return RegistrationAnswer::failed(a);
  // Checked before the status, since a named error says more than the general sentence.
  if (auto e = cli_error_from_answer(doc)) return RegistrationAnswer::failed(e->code + ": " + e->message);
  if (doc.is_object() && doc.value("kind", Json()) == "queens.list" && doc.contains("queens") &&
      doc["queens"].is_array() && status >= 200 && status <= 299) {
    bool listed = false;
    for (const auto& q : doc["queens"])
      if (q.is_object() && q.value("session_id", Json()) == id) listed = true;
    // The list decides, not the status alone: a 200 whose list holds the id completes an add but
    // fails a removal, and one without the id does the reverse.
    if (listed == add) return RegistrationAnswer::done();
  }
  return RegistrationAnswer::failed(a);
}

RegistrationAnswer queen_reg_call(HostFileService& host_files, const std::optional<std::string>& host, bool add,
                                  const std::string& id, const std::string& name) {
  if (!host) {
    Json body = add ? Json{{"session_id", id}, {"name", name}} : Json{{"session_id", id}};
    ServiceReply reply = service_post_kind_path("queens.list", add ? "/v1/local/queens" : "/v1/local/queens/remove",
                                                body);
    switch (reply.kind) {
      case ServiceReply::Kind::None: return RegistrationAnswer::unsupported(std::string(kLocalRegistrationUnsupported));
      case ServiceReply::Kind::Failed: return RegistrationAnswer::failed("not confirmed (" + reply.message + ")");
      case ServiceReply::Kind::Answered:
        return queen_reg_judge_answer(add, id, reply.answer.ok ? 200 : 400, reply.answer.text);
    }
  }
  Json head{{"op", "queens"}, {"action", add ? "add" : "remove"}, {"session_id", id}, {"name", name}};
  auto reply = hostfs_call(host_files, *host, head, {}, false);
  if (!reply) return RegistrationAnswer::failed(reply.error().sentence);
  if (auto absent = reply->head.find("absent"); absent != reply->head.end() && absent->is_string())
    return RegistrationAnswer::unsupported(absent->get<std::string>());
  // A missing, negative or non-integer status stays 0, which lies outside 200 to 299, so such an
  // answer confirms nothing.
  uint64_t status = 0;
  if (auto st = reply->head.find("status"); st != reply->head.end()) {
    if (st->is_number_unsigned()) status = st->get<uint64_t>();
    else if (st->is_number_integer() && st->get<int64_t>() >= 0) status = static_cast<uint64_t>(st->get<int64_t>());
  }
  return queen_reg_judge_answer(add, id, status, reply->body);
}

// ---- the notifier

void queen_reg_note(const RegistrationNote& n) {
  log_line("", "queen registration %s at %s: %s %s", n.session_id.c_str(), n.host ? n.host->c_str() : "local",
           std::string(registration_state_label(n.state)).c_str(), n.why ? without_controls(*n.why).c_str() : "");
  // Loaded once, so the null check and both uses below see the same handle.
  AppHandle* app = g_app.load();
  if (!app) return;
  app->emit(events::queen_registration, n);
  emit_pty_output(*app, n.session_id, registration_terminal_bytes(n), nullptr);
}

}  // namespace ondrel
