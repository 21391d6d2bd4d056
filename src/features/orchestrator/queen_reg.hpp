// The Orchestrator's registration with the companion daemon of
// the computer she runs on: a process-wide set of (session, host) entries
// with the state each should reach, and one background worker that sends
// the add and remove requests, retries failures with a growing delay and
// tells the person about noteworthy outcomes (standard error, the
// "queen-registration" event and a dimmed note in her terminal).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_read.hpp"
#include "records/queen_registration.hpp"

namespace ondrel {

class HostFileService;

class AppHandle;

std::string_view registration_state_label(RegistrationState s);

// One change of a registration, as the event carries it.
using RegistrationNote = QueenRegistration;
// {session_id, host, state, why, retry_s}, keys in that order.
Json registration_note_json(const RegistrationNote& note);
// The sentence shown dimmed in the session's terminal (without the
// "[Ondrel]" mark and the colour codes). Control characters of `why` are
// dropped: the text goes to a terminal.
std::string registration_terminal_text(const RegistrationNote& note);
// The bytes written into the terminal: CR LF, dim, "[Ondrel] ", the text,
// reset, CR LF.
std::string registration_terminal_bytes(const RegistrationNote& note);

struct RegistrationAnswer {
  enum class Kind : uint8_t { registered, unsupported, failed };
  Kind kind = Kind::registered;
  std::string why;
  static RegistrationAnswer done() { return {}; }
  static RegistrationAnswer unsupported(std::string w) { return {Kind::unsupported, std::move(w)}; }
  static RegistrationAnswer failed(std::string w) { return {Kind::failed, std::move(w)}; }
};

// 8 to 128 characters, each an ASCII letter, a digit, '-', '.', ':' or '_'.
bool is_queen_registration_id(std::string_view id);

// Which entries a forget reaches: one host (nullopt host = this computer)
// or every host.
struct ForgetFilter {
  bool any = true;
  std::optional<std::string> host;
  static ForgetFilter every_host() { return {}; }
  static ForgetFilter on(std::optional<std::string> h) { return {false, std::move(h)}; }
};

using Registrar = std::function<RegistrationAnswer(const std::optional<std::string>& host, bool add,
                                                   const std::string& id, const std::string& name)>;
using RegistrationNotifier = std::function<void(const RegistrationNote&)>;

// The registration set. The process has one (`queen_registrations`); tests
// make their own with a scripted registrar and drive `pass` with made-up
// times.
class RegistrationSet {
 public:
  using Clock = std::chrono::steady_clock;
  RegistrationSet(Registrar registrar, RegistrationNotifier notifier);

  void update(const std::string& id, const std::optional<std::string>& host, const std::string& name);
  bool forget(const std::string& id, const ForgetFilter& filter);
  void retry(const std::string& id);
  // Handles every entry that is due at `now` (and not registered).
  void pass(Clock::time_point now);
  // The earliest due time among entries that are not registered.
  std::optional<Clock::time_point> next_due() const;

  std::optional<RegistrationState> state_of(const std::string& id, const std::optional<std::string>& host) const;
  size_t size() const;

 private:
  struct Key {
    std::string id;
    std::optional<std::string> host;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::string name;
    std::optional<std::string> why;
    Clock::time_point due;
    uint64_t seq = 0;
    uint32_t tries = 0;
    bool told = false;
    RegistrationState state = RegistrationState::pending;
  };
  uint64_t next_seq();

  Registrar registrar_;
  RegistrationNotifier notifier_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::atomic<uint64_t> seq_{0};
};

// The process's set: its registrar is `queen_reg_call`, its notifier
// `queen_reg_note`.
RegistrationSet& queen_registrations();

// The launch's entry point: checks the id and host (a refusal is a failed
// note), records the entry and wakes the worker.
void queen_reg_sync_session(const std::string& id, const std::optional<std::string>& host, const std::string& name);
void queen_reg_update(const std::string& id, const std::optional<std::string>& host, const std::string& name);
bool queen_reg_forget(const std::string& id, const ForgetFilter& filter);
// The end of an Orchestrator session: every registration of the id is
// withdrawn. A given host the host check accepts ("local" and "" included:
// this computer) also gets a withdrawal even if this run never registered
// her there; no host, or a refused one, means every host and names none. A
// refused id is ignored; wakes the worker when anything changed.
void queen_reg_forget_session(const std::string& id, const std::optional<std::string>& host);
// Wakes the worker, starting its unnamed thread the first time (a refused
// thread ends the process with "failed to spawn thread").
void queen_reg_wake();
// The session's registration is tried again at once (its tries start
// over); the worker is woken whether or not an entry changed.
void queen_reg_retry_now(const std::string& id);

// The application handle the notes go through; set once at start-up (it
// also wakes the worker). Notes made before it only reach standard error.
void queen_reg_set_app(AppHandle* app);
// The host file service the hosts' registrations go through while it lives;
// set at start-up. Without it a host's registration is not confirmed.
void queen_reg_set_files(std::weak_ptr<HostFileService> host_files);

// One request to this computer's daemon or to a host's file service.
RegistrationAnswer queen_reg_call(HostFileService& host_files, const std::optional<std::string>& host, bool add,
                                  const std::string& id, const std::string& name);
RegistrationAnswer queen_reg_judge_answer(bool add, const std::string& id, uint64_t status, std::string_view body);
// The notifier: one line on standard error, then the event and the
// terminal note once the application handle is set.
void queen_reg_note(const RegistrationNote& note);

// The unsupported reason when this computer's daemon has no route.
inline constexpr std::string_view kLocalRegistrationUnsupported =
    "this computer's Ondrel does not offer Orchestrator registration (its service is not running, or it is older "
    "than 3.12.3)";

}  // namespace ondrel
