/*
 * Serves a session's request for a named secret and answers with text about the delivered file or
 * a sentence saying why not. A request passes argument checks, then a check by the window, and is
 * served from the session's grant in memory, from the project's kept source if the window trusts
 * the caller, or through a card the person answers. On the card path the calling thread sleeps on
 * a slot in a shared table until hand_over_answer fills it from another thread or the limit
 * passes. The grant table and the table of waiting requests are process-wide, each under its own
 * mutex.
 */
#include "features/secret_request/request.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "app_api/app_handle.hpp"
#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/keyring/secret_service.hpp"
#include "features/logbook/logbook.hpp"
#include "features/queen/round_trip.hpp"
#include "records/record.hpp"
#include "records/session_requests.hpp"

namespace ondrel::secret_request {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "
constexpr std::string_view kBadName =
    "name must be an environment variable name: letters, digits and _, starting with a letter or _, at most 64.";
constexpr std::string_view kNoPurpose = "purpose is required: one sentence the person reads before they decide.";
constexpr std::string_view kLongPurpose = "purpose is longer than 300 characters; say it in one sentence.";
constexpr std::string_view kBadScope = "scope is once, session or project.";
constexpr std::string_view kNoSession = "Only a session this app started can ask for a secret.";
constexpr std::string_view kBadFacts = "The app could not check this call.";
constexpr std::string_view kBadHost = "The session's host is not a valid host name.";

// ---- the session grants: (session, NAME) -> source, in memory only

std::mutex grants_mu;
// The caller must hold grants_mu for as long as it uses the returned table.
std::map<std::pair<std::string, std::string>, SecretSource>& session_grants() {
  static std::map<std::pair<std::string, std::string>, SecretSource> table;
  return table;
}

// Returns a copy, so the caller can move it into a delivery without the lock while the grant stays
// for the next request.
std::optional<SecretSource> session_grant(const std::string& session, const std::string& name) {
  std::lock_guard lk(grants_mu);
  auto it = session_grants().find({session, name});
  if (it == session_grants().end()) return std::nullopt;
  return it->second;
}

// A later grant for the same session and name replaces the earlier one. A pasted source keeps its
// value in this table until the session's grants are forgotten.
void grant_for_session(const std::string& session, const std::string& name, SecretSource source) {
  std::lock_guard lk(grants_mu);
  session_grants().insert_or_assign({session, name}, std::move(source));
}

// ---- the requests waiting for the card

// One answer for one request. The waiter closes it when its time is over;
// an answer that comes later finds it closed and is refused, so no answer
// is ever taken for a request that no longer waits.
struct AnswerSlot {
  // Guards both answer and closed; the two must be read and changed together for a late answer to
  // be refused.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SecretAnswer> answer;
  bool closed = false;
};

std::mutex pending_mu;
// Use only under pending_mu. Slots are shared because hand_over_answer may still hold one after
// the waiter has returned.
std::map<uint64_t, std::shared_ptr<AnswerSlot>>& pending_requests() {
  static std::map<uint64_t, std::shared_ptr<AnswerSlot>> table;
  return table;
}
// Ids are not reused within a run, so a late answer cannot land on a newer request.
std::atomic<uint64_t> next_request_id{1};

// Does nothing when hand_over_answer has already taken the entry out.
void drop_pending_request(uint64_t id) {
  std::lock_guard lk(pending_mu);
  pending_requests().erase(id);
}

// The answer, or none when the limit passed; the slot is closed either way.
std::optional<SecretAnswer> wait_for_answer(AnswerSlot& slot, std::chrono::milliseconds limit) {
  std::unique_lock lk(slot.mu);
  // The test runs before sleeping as well as after each wake, so an answer that arrived before the
  // wait began is seen at once and a spurious wake does not end the wait.
  slot.cv.wait_for(lk, limit, [&] { return slot.answer.has_value(); });
  // Set while slot.mu is held, the lock hand_over_answer needs to store an answer. Either the
  // answer is in before this point and is returned, or it comes after and is refused.
  slot.closed = true;
  if (!slot.answer) return std::nullopt;
  std::optional<SecretAnswer> out = std::move(slot.answer);
  // A moved-from optional still counts as holding a value; the reset destroys what is left of the
  // answer in the slot.
  slot.answer.reset();
  return out;
}

// ---- reading the arguments

std::string text_arg(const Json& args, const char* key) {
  // A missing key and a value of the wrong type both read as empty text, so the caller's check for
  // empty covers all three cases.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

// Joins the words with single spaces and none at the ends: "  Deploy\n the  site " becomes "Deploy
// the site". This keeps line breaks in a purpose out of the card and the logbook line.
std::string collapse_white_space(std::string_view s) {
  std::string out, word;
  for (size_t i = 0; i < s.size();) {
    // next_code_point advances i, so the bytes from `at` up to i are one whole character and are
    // copied unchanged.
    size_t at = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_unicode_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(s.substr(at, i - at));
    }
  }
  // Text that does not end in white space leaves its last word here, not yet added.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Matches exactly, with no trimming or case folding. Empty text gives none too, so callers handle
// "not given" before they call.
std::optional<Scope> parse_scope(std::string_view word) {
  if (word == "once") return Scope::once;
  if (word == "session") return Scope::session;
  if (word == "project") return Scope::project;
  return std::nullopt;
}

// The window's answer as the shared record reads it: every member has a
// default (not trusted, nothing gone), so an empty object is an answer too.
std::optional<Facts> read_facts(const Json& v) {
  auto read = read_record<Facts>(v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Holds references to the app and the services, so it must not outlive the call that built it.
// `host` is the trimmed and checked form of facts.host; delivery uses that one.
struct Request {
  AppHandle& app;
  const SecretServices& services;
  SecretContext ctx;
  SecretLogFields fields;
  Caller caller;
  Facts facts;
  std::optional<std::string> host;
  std::string name, purpose;
  Scope requested = Scope::once;
};

std::expected<std::string, std::string> deliver(Request& r, SecretSource source, Scope scope, std::string note) {
  return deliver_secret(r.ctx, r.fields, Delivery{r.host, r.name, std::move(source), scope, std::move(note)});
}

// Works in a fixed order: check the choices, prove the source, keep it if the scope asks for that,
// then deliver. An error at one step returns before the later ones, so a source that cannot be
// read is never kept.
std::expected<std::string, std::string> apply_secret_answer(Request& r, SecretAnswer& a) {
  if (!a.allow) {
    log_secret_event(r.ctx.logbook_dir, "secret.denied", r.fields, r.name + std::string(kMiddleDot) + "denied");
    return std::unexpected("The person denied " + r.name +
                           ". Do not ask for it again in this task unless they say so.");
  }
  // The person's choice on the card wins over the scope the agent asked for, wider or narrower: a
  // request for "once" answered with "project" is kept for the project. An empty choice leaves the
  // requested scope.
  Scope scope = r.requested;
  if (!a.scope.empty()) {
    auto s = parse_scope(a.scope);
    if (!s) return std::unexpected(std::string("Pick how long the agent may use it."));
    scope = *s;
  }
  // Project grants are filed under the project's text, so without one there is nothing to file
  // this under.
  if (scope == Scope::project && r.facts.project.empty())
    return std::unexpected(std::string("This session has no project to keep it for; pick Once or This session."));

  std::optional<SecretSource> source;
  if (a.source == "op") {
    auto ref = TRY(check_op_reference(a.reference));
    source = OpReference{ref};
  } else if (a.source == "paste") {
    TRY(check_secret_value(a.value));
    source = PastedValue{a.value};
  } else if (a.source == "keychain") {
    std::string item(text::trim(a.reference));
    // The card sends only a bare name, and it must be on this project's own list. The full entry
    // name is built here, never taken from the answer.
    auto kept = kept_items(r.ctx.data_dir, r.facts.project);
    if (!is_secret_name(item) || std::find(kept.begin(), kept.end(), item) == kept.end())
      return std::unexpected(std::string("Pick an item this project keeps in the keyring."));
    source = KeyringItem{keyring_entry_name(r.facts.project, item)};
  } else {
    return std::unexpected(std::string("Pick where the value comes from."));
  }
  // The source now has its own copy of a pasted value, so the one in the answer is no longer
  // needed.
  wipe(a.value);

  // Proof: the source must give a value before anything is kept.
  auto proof = TRY(read_secret_source(r.ctx, *source));
  wipe(proof);

  if (scope == Scope::session) {
    // Stores a copy, since the delivery below moves the source away.
    grant_for_session(r.caller.session, r.name, *source);
  } else if (scope == Scope::project) {
    if (const auto* pasted = std::get_if<PastedValue>(&*source)) {
      const std::string item = keyring_entry_name(r.facts.project, r.name);
      // Looks for an existing item before storing over it. The lookup returns the value itself, so
      // it is wiped at once and only its presence is used. With `replace` set the lookup is
      // skipped.
      if (!a.replace && r.ctx.keyring_find) {
        auto there = r.ctx.keyring_find(item);
        const bool exists = there.has_value();
        if (there) wipe(*there);
        if (exists)
          return std::unexpected("This project already keeps a value for " + r.name +
                                 " in the keyring; the card did not say to replace it.");
      }
      if (!r.ctx.keyring_store) return std::unexpected(std::string(keyring::kNoKeyring));
      // Value first, then the item list, then the grant: a failure part way cannot leave a grant
      // that points to a value not yet stored.
      TRY(r.ctx.keyring_store(item, pasted->value));
      TRY(sentence_only(add_kept_item(r.ctx.data_dir, r.facts.project, r.name)));
      // The grant names the keyring item, not the pasted source, because record_grant refuses a
      // pasted value.
      TRY(sentence_only(record_grant(r.ctx.data_dir, r.facts.project, r.name, KeyringItem{item})));
    } else {
      TRY(sentence_only(record_grant(r.ctx.data_dir, r.facts.project, r.name, *source)));
    }
  }
  // For a pasted value the source is still the paste, not the new keyring item. If delivery fails,
  // what was kept above stays kept.
  auto out = deliver(r, std::move(*source), scope, "allowed on the card");
  return out;
}

std::expected<std::string, std::string> through_the_card(Request& r) {
  log_secret_event(r.ctx.logbook_dir, "secret.requested", r.fields,
                   r.name + std::string(kMiddleDot) + std::string(scope_phrase(r.requested)) + std::string(kMiddleDot) +
                       r.purpose);
  const uint64_t id = next_request_id.fetch_add(1);
  auto slot = std::make_shared<AnswerSlot>();
  {
    std::lock_guard lk(pending_mu);
    // The slot must be in the table before the event goes out, or a quick answer would find no
    // request and be refused.
    pending_requests()[id] = slot;
  }
  r.app.emit(events::secret_request,
             {id, r.caller.session, r.caller.kind, r.name, r.purpose, std::string(scope_word(r.requested)),
              r.facts.label, r.facts.project, r.facts.host});

  auto answer = wait_for_answer(*slot, r.services.answer_limit);
  // Needed when the limit passed, as the entry is then still in the table. After an answer it is
  // already gone.
  drop_pending_request(id);
  if (!answer) {
    // Sent only when no answer came, so the window learns that this card can no longer be
    // answered.
    r.app.emit(events::secret_request_closed, {id, r.name});
    log_secret_event(r.ctx.logbook_dir, "secret.denied", r.fields,
                     r.name + std::string(kMiddleDot) + "no answer within 10 minutes");
    return std::unexpected("No one answered the request for " + r.name + " in 10 minutes.");
  }
  return apply_secret_answer(r, *answer);
}

}  // namespace

// Fields that are absent keep SecretAnswer's defaults and unknown keys are ignored; a known key
// with the wrong type refuses the whole answer.
std::expected<SecretAnswer, std::string> read_secret_answer(const Json& answer) {
  if (!answer.is_object()) return std::unexpected(json::invalid_type(answer, "struct SecretAnswer"));
  SecretAnswer a;
  // The command's arguments arrive parsed: of a field given twice only the
  // last is seen.
  for (auto& [key, v] : answer.items()) {
    // At most one of `flag` and `text` is set for a key; an unknown key leaves both null and falls
    // through.
    bool* flag = key == "allow" ? &a.allow : key == "replace" ? &a.replace : nullptr;
    std::string* text = key == "scope"       ? &a.scope
                        : key == "source"    ? &a.source
                        : key == "reference" ? &a.reference
                        : key == "value"     ? &a.value
                                             : nullptr;
    if (flag) {
      if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean") + " at " + key);
      *flag = v.get<bool>();
    } else if (text) {
      // The value's own text never goes into an error.
      if (!v.is_string()) return std::unexpected("invalid type for " + key + ", expected a string");
      *text = v.get<std::string>();
    }
  }
  return a;
}

SecretServices default_services(const fs::path& data_dir) {
  SecretServices s;
  s.data_dir = data_dir;
  // Looked up on every request, so a program installed while the app runs is found without a
  // restart.
  s.find_op = [] { return find_program_on_path("op"); };
  s.keyring_find = [](std::string_view account) { return keyring::find(kKeyringService, account); };
  s.keyring_store = [](std::string_view account, std::string_view value) {
    return keyring::store(kKeyringService, account, value);
  };
  s.keyring_usable = [] { return keyring::connect().has_value(); };
  return s;
}

std::expected<std::string, std::string> queen_request_secret(AppHandle& app, const SecretServices& services,
                                                             const Json& args, const Caller& caller) {
  const std::string name(text::trim(text_arg(args, "name")));
  if (!is_secret_name(name)) return std::unexpected(std::string(kBadName));
  // Collapsed before it is measured, so padding does not count towards the 300. The limit counts
  // code points, not bytes: 300 two-byte letters still fit.
  const std::string purpose = collapse_white_space(text_arg(args, "purpose"));
  if (purpose.empty()) return std::unexpected(std::string(kNoPurpose));
  if (code_point_count(purpose) > 300) return std::unexpected(std::string(kLongPurpose));
  Scope requested = Scope::once;
  // A scope that is missing, empty or not a string means once; only a non-empty unknown word is
  // refused.
  if (args.is_object() && args.contains("scope") && args["scope"].is_string() &&
      !args["scope"].get<std::string>().empty()) {
    auto s = parse_scope(args["scope"].get<std::string>());
    if (!s) return std::unexpected(std::string(kBadScope));
    requested = *s;
  }
  if (caller.session.empty()) return std::unexpected(std::string(kNoSession));

  // Sends the ids of all sessions that hold grants, so the window can name in `gone` those whose
  // grants should be dropped.
  auto checked = ask_ui_and_wait(app, events::secret_check,
                                 SecretCheckEvent{caller.session, caller.kind, grant_holders(), 0},
                                 services.check_limit);
  if (!checked) {
    // When the window gives no usable answer, nothing is known of this session, so its grants go
    // too and a later request cannot be served from them.
    forget_session_grants(caller.session);
    return std::unexpected(checked.error().sentence);
  }
  auto facts = read_facts(*checked);
  if (!facts) {
    forget_session_grants(caller.session);
    return std::unexpected(std::string(kBadFacts));
  }
  // Must run before the lookup of the session's grant below, so a caller the window lists as gone
  // is not served from an old one.
  for (const auto& g : facts->gone) forget_session_grants(g);

  std::optional<std::string> host;
  if (std::string h(text::trim(facts->host)); !h.empty()) {
    if (!valid_host_name(h)) return std::unexpected(std::string(kBadHost));
    host = h;
  }

  SecretContext ctx;
  ctx.data_dir = services.data_dir;
  ctx.logbook_dir = logbook::logbook_dir(services.data_dir);
  ctx.op_program = services.find_op ? services.find_op() : std::nullopt;
  ctx.ttl_seconds = services.ttl_seconds;
  ctx.op_limit = services.op_limit;
  ctx.host_limit = services.host_limit;
  ctx.keyring_find = services.keyring_find;
  ctx.keyring_store = services.keyring_store;
  // Captures the app by reference; the context lives inside this call's Request, so the app
  // outlives it.
  ctx.note = [&app](std::string_view text) { emit_secret_note(app, text); };

  Request r{
      app,     services, std::move(ctx), SecretLogFields{caller.session, facts->label, caller.kind, facts->project},
      caller,  *facts,   host,           name,
      purpose, requested};

  // The session's grant comes before the project's and does not depend on `trusted`. It answers
  // whatever scope was asked for and is reported as a session delivery.
  if (auto held = session_grant(caller.session, name))
    return deliver(r, std::move(*held), Scope::session, "served from this session's grant");
  if (facts->trusted) {
    if (auto kept = read_grant(services.data_dir, facts->project, name)) {
      // A failed delivery is returned as it is and does not fall back to the card; the served
      // event goes out only on success.
      auto out = deliver(r, std::move(*kept), Scope::project, "served from the project's kept source");
      if (out) app.emit(events::secret_served, {name, facts->label, facts->project});
      return out;
    }
  }
  return through_the_card(r);
}

// Taking the entry out of the table claims the request, so a second answer for the same id finds
// nothing. The table's lock is released before the slot's is taken, so the two are never held
// together.
std::expected<void, std::string> hand_over_answer(uint64_t id, SecretAnswer answer) {
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard lk(pending_mu);
    auto it = pending_requests().find(id);
    if (it != pending_requests().end()) {
      slot = it->second;
      pending_requests().erase(it);
    }
  }
  if (!slot) return std::unexpected(std::string(kAlreadyEnded));
  std::lock_guard lk(slot->mu);
  if (slot->closed) return std::unexpected(std::string(kAlreadyEnded));  // `answer` is wiped as it goes
  slot->answer = std::move(answer);
  slot->cv.notify_all();
  return {};
}

void forget_session_grants(std::string_view session) {
  std::lock_guard lk(grants_mu);
  auto& t = session_grants();
  // erase returns the next entry, so the step forward happens only when nothing was erased.
  for (auto it = t.begin(); it != t.end();) {
    if (it->first.first == session) it = t.erase(it);
    else ++it;
  }
}

std::vector<std::string> grant_holders() {
  // The table has one entry for each session and name; the set reduces them to one id for each
  // session.
  std::set<std::string> ids;
  {
    std::lock_guard lk(grants_mu);
    for (const auto& [k, v] : session_grants()) ids.insert(k.first);
  }
  return {ids.begin(), ids.end()};
}

// Counts requests still open to an answer. One that was just answered no longer counts, even while
// its source is being read or delivered.
size_t waiting_secret_requests() {
  std::lock_guard lk(pending_mu);
  return pending_requests().size();
}

SecretSources secret_sources(const fs::path& data_dir, std::string_view project, std::string_view name, bool op_found,
                             bool keyring_usable) {
  SecretSources out;
  if (!project.empty())
    if (auto kept = read_grant(data_dir, project, name))
      if (auto rec = kept_source_record(project, *kept)) out.grant = std::move(*rec);
  out.setup.assign(op_setup_texts().begin(), op_setup_texts().end());
  out.op = op_found;
  out.keychain = keyring_usable;
  out.items = kept_items(data_dir, project);
  return out;
}

Json secret_sources_answer(const fs::path& data_dir, std::string_view project, std::string_view name, bool op_found,
                           bool keyring_usable) {
  return write_record(secret_sources(data_dir, project, name, op_found, keyring_usable));
}

void emit_secret_note(AppHandle& app, std::string_view text) { app.emit(events::secret_note, {std::string(text)}); }

}  // namespace ondrel::secret_request
