/*
 * Turns the JSON that the cloud sync status command prints into a typed answer and keeps a good
 * one for up to a minute. The output is checked first, then each vault becomes a record, and a
 * vault with an error also gets a problem built from its structured members, with figures read out
 * of the message where those are missing. The cache belongs to one account generation: an answer
 * read across an account change is thrown away. Separate mutexes guard the cache and the
 * replaceable reader, and neither is held while the reader runs.
 */
#include "features/host_sync/sync_state.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

// The codes that pass through unchanged. `storage_full` is not among them because
// canonical_sync_code turns it into `storage_quota_exceeded`.
constexpr std::array<std::string_view, 4> kCodes = {"rate_limited", "upload_rate_limited", "storage_quota_exceeded",
                                                    "quota_exceeded"};

// Without Unicode white space at both ends, as an owned text.
std::string trim(std::string_view s) { return std::string(text::trim(s)); }

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::optional<uint64_t> plain_number(std::string_view w) { return parse_unsigned<uint64_t>(w); }

// A non-negative JSON integer, or a non-negative float rounded (halves away
// from zero) and limited to the largest unsigned value.
std::optional<uint64_t> json_number(const Json& v) {
  // Unsigned values come first because the integer test below accepts them too, and a value above
  // the signed range would not survive the signed read.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d) || d < 0) return std::nullopt;
    double r = std::round(d);
    // As a double this constant is 2^64, one more than the largest unsigned value, so the test
    // must include equality: converting 2^64 itself would be undefined.
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
  }
  return std::nullopt;
}

// A member that is absent, not a string or blank counts the same: none.
std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string t = trim(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// What the message text alone suggests. sync_problem uses these values where the structured
// members give nothing usable.
struct Derived {
  std::optional<std::string> code;
  std::optional<uint64_t> retry_after_s, used, limit;
  std::optional<std::string> next_step;
};

Derived read_text(std::string_view raw) {
  Derived d;
  std::string text = text::unicode_lower(raw);
  constexpr std::array<std::string_view, 5> kWords = {"quota_exceeded", "storage_quota_exceeded", "storage_full",
                                                      "upload_rate_limited", "rate_limited"};
  // The longest word found wins, because some contain others: a text with `upload_rate_limited`
  // also matches `rate_limited`, and 19 letters beat 12.
  std::optional<std::string_view> word;
  for (auto w : kWords)
    if (has(text, w) && (!word || w.size() >= word->size())) word = w;
  if (word) d.code = canonical_sync_code(*word);
  // A waiting time overrides the code found above: `goes out in 30` gives upload_rate_limited, 30
  // and `wait`. When no digits follow the phrase, the next branches are tried.
  if (auto n = number_after_phrase(text, "goes out in ")) {
    d.code = "upload_rate_limited";
    d.retry_after_s = n;
    d.next_step = "wait";
  } else if (auto m = number_after_phrase(text, "retry in ")) {
    // A text already known to be about uploads keeps that narrower code; any other code is
    // replaced.
    if (d.code != "upload_rate_limited") d.code = "rate_limited";
    d.retry_after_s = m;
    d.next_step = "wait";
  } else if (has(text, "storage") && (has(text, "quota") || has(text, "limit") || has(text, "full"))) {
    // Wording about storage also replaces a code found above, whereas the looser quota words below
    // count only when there is none.
    d.code = "storage_quota_exceeded";
  } else if (!d.code && (has(text, "quota") || has(text, "monthly") || has(text, "this month"))) {
    d.code = "quota_exceeded";
  }
  // Figures: "<used> of <limit>".
  std::vector<std::string> words;
  {
    std::string cur;
    for (size_t i = 0; i < text.size();) {
      const size_t at = i;
      const char32_t ch = text::next_code_point(text, i);
      if (text::is_unicode_space(ch) || ch == ',' || ch == '(' || ch == ')') {
        if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
      } else {
        // Copies all bytes of the code point, since next_code_point has moved `i` past it.
        cur.append(text, at, i - at);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  }
  bool found = false;
  // The first `of` with a number on both sides is taken. In `2 of many, 120 of 100.` the first
  // fails on `many`, and the second gives used 120 and limit 100 once the full stop is removed.
  for (size_t i = 0; i + 2 < words.size() && !found; ++i) {
    if (words[i + 1] != "of") continue;
    std::string third = words[i + 2];
    while (!third.empty() && (third.back() == '.' || third.back() == ':' || third.back() == ';')) third.pop_back();
    auto a = plain_number(words[i]);
    auto b = plain_number(third);
    if (a && b) {
      d.used = a;
      d.limit = b;
      found = true;
    }
  }
  if (!found)
    if (auto n = number_after_phrase(text, "limit of ")) d.limit = n;
  return d;
}

// The member of the error object when it has one of that name, else the
// vault's.
const Json& lookup(const Json& error_object, const Json& vault, std::string_view key) {
  // A static null lets the function return a reference even when neither object has the member.
  // Other results point into the arguments and live only as long as those do.
  static const Json kNull;
  if (error_object.is_object()) {
    auto it = error_object.find(key);
    // Presence decides, not the value: a null in the error object still hides the vault's member
    // of that name.
    if (it != error_object.end()) return *it;
  }
  if (vault.is_object()) {
    auto it = vault.find(key);
    if (it != vault.end()) return *it;
  }
  return kNull;
}

// Prefers a number, then a non-blank text kept as text, then the derived number, and answers null
// when none exists.
Json problem_field(const Json& v, const std::optional<uint64_t>& derived) {
  if (auto n = json_number(v)) return *n;
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (!t.empty()) return t;
  }
  return derived ? Json(*derived) : Json(nullptr);
}

// Guards g_slot. It is not held during a read, so callers that miss the cache at the same moment
// each run their own.
std::mutex g_cache_mu;
struct CacheSlot {
  std::optional<SyncStateAnswer> value;
  std::chrono::steady_clock::time_point at;
  // The account generation the value was read under; the value is served only while that is still
  // the current one.
  uint64_t generation = 0;
} g_slot;

std::mutex g_reader_mu;
SyncStateReader g_reader;

std::expected<std::string, std::string> run_reader() {
  SyncStateReader reader;
  {
    std::lock_guard lock(g_reader_mu);
    // The reader is copied so that it runs outside the lock and a slow one does not block
    // set_sync_state_reader.
    reader = g_reader;
  }
  if (reader) return reader();
  auto run = TRY(run_ondrel_shell_line("ondrel cloud sync status --json", home_dir_or_root()));
  return run.stdout_bytes;
}

}  // namespace

// Compares whole trimmed texts and respects case, so `Rate_Limited` gives none; a caller that
// wants case ignored lowers the text first.
std::optional<std::string> canonical_sync_code(std::string_view text) {
  std::string t = trim(text);
  if (t == "storage_full") return std::string("storage_quota_exceeded");
  for (auto c : kCodes)
    if (t == c) return t;
  return std::nullopt;
}

// Looks only at the first occurrence, and the digits must follow at once: for `retry in `, `retry
// in 45s` gives 45 while `retry in about 45s` gives none.
std::optional<uint64_t> number_after_phrase(std::string_view text, std::string_view phrase) {
  size_t at = text.find(phrase);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + phrase.size(), start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  return plain_number(text.substr(start, i - start));
}

SyncProblem sync_problem(std::string_view text, const Json& error_object, const Json& vault) {
  Derived d = read_text(text);
  const Json& code_v = lookup(error_object, vault, "code");
  std::optional<std::string> code_text;
  if (code_v.is_string() && !trim(code_v.get<std::string>()).empty()) code_text = trim(code_v.get<std::string>());
  SyncProblem p;
  // A given code settles the matter even when it is unknown: `disk_full` becomes `other`, whatever
  // the message suggests. The text's code is used only when none was given.
  if (code_text) p.code = canonical_sync_code(*code_text).value_or("other");
  else p.code = d.code.value_or("other");
  // `resource` is tried before `feature`, and a blank or non-string value moves on to the next.
  for (auto key : {"resource", "feature"}) {
    const Json& r = lookup(error_object, vault, key);
    if (r.is_string() && !trim(r.get<std::string>()).empty()) {
      p.resource = trim(r.get<std::string>());
      break;
    }
  }
  p.limit = problem_field(lookup(error_object, vault, "limit"), d.limit);
  p.used = problem_field(lookup(error_object, vault, "used"), d.used);
  const Json& reset = lookup(error_object, vault, "reset_at");
  if (reset.is_string() && !trim(reset.get<std::string>()).empty()) p.reset_at = trim(reset.get<std::string>());
  // With a given code only a JSON number counts as the waiting time, and neither a string nor the
  // message's figure stands in. Without one, both may.
  if (code_text) {
    auto n = json_number(lookup(error_object, vault, "retry_after_s"));
    p.retry_after_s = n ? Json(*n) : Json(nullptr);
  } else {
    p.retry_after_s = problem_field(lookup(error_object, vault, "retry_after_s"), d.retry_after_s);
  }
  p.reason = problem_field(lookup(error_object, vault, "reason"), std::nullopt);
  const Json& step = lookup(error_object, vault, "next_step");
  std::string step_text = step.is_string() ? trim(step.get<std::string>()) : std::string();
  if (step_text == "wait" || step_text == "contact") p.next_step = step_text;
  else p.next_step = d.next_step;
  // The raw code is passed on only in a narrow form, at most 40 lower-case letters and
  // underscores, so free text put into that member does not get through.
  bool plain = code_text && code_text->size() <= 40 && std::all_of(code_text->begin(), code_text->end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || c == '_';
               });
  if (plain) p.cloud_code = *code_text;
  return p;
}

// Counters may come as numbers or as digits in a string, so `7` in quotes is read as 7; negative
// numbers give none.
std::optional<uint64_t> sync_counter(const Json& object, std::string_view member) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(member);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return plain_number(trim(it->get<std::string>()));
  return json_number(*it);
}

std::optional<VaultSync> vault_sync_record(const Json& vault) {
  if (!vault.is_object()) return std::nullopt;
  auto name = text_member(vault, "vault");
  // A vault without a name is known by its id; with neither, there is no record.
  if (!name) name = text_member(vault, "vault_id");
  if (!name) return std::nullopt;
  // `error` may be an object or a plain string. For a string this stays null, and sync_problem
  // then finds its members on the vault alone.
  Json error_object = nullptr;
  if (auto it = vault.find("error"); it != vault.end() && it->is_object()) error_object = *it;
  std::optional<std::string> message;
  if (auto it = vault.find("error"); it != vault.end() && it->is_string()) message = it->get<std::string>();
  else if (error_object.is_object() && error_object.contains("message") && error_object["message"].is_string())
    message = error_object["message"].get<std::string>();
  if (message) {
    *message = clip_one_line(*message, 240);
    // An empty message is dropped so that the code can take its place as the error.
    if (message->empty()) message.reset();
  }
  std::optional<std::string> code;
  const Json* code_v = nullptr;
  if (error_object.is_object() && error_object.contains("code")) code_v = &error_object["code"];
  else if (vault.contains("code")) code_v = &vault["code"];
  if (code_v && code_v->is_string()) code = code_v->get<std::string>();
  std::optional<std::string> error = message ? message : code;

  VaultSync r;
  r.vault = *name;
  r.vault_id = text_member(vault, "vault_id");
  r.failures = sync_counter(vault, "failures").value_or(0);
  r.pending = sync_counter(vault, "pending").value_or(0);
  auto rej = vault.find("rejected");
  r.rejected = rej != vault.end() && rej->is_array() ? rej->size() : 0;
  r.last_ok_at = text_member(vault, "last_ok_at");
  r.last_sync_at = text_member(vault, "last_sync_at");
  r.next_attempt_at = text_member(vault, "next_attempt_at");
  auto parked = vault.find("parked");
  r.parked = parked != vault.end() && parked->is_boolean() && parked->get<bool>();
  auto login = vault.find("needs_login");
  r.needs_login = login != vault.end() && login->is_boolean() && login->get<bool>();
  r.error = error;
  // The problem depends on an error text, so a vault with failures counted but neither message nor
  // code has none.
  if (error) r.problem = sync_problem(*error, error_object, vault);
  return r;
}

SyncStateAnswer sync_state_from_output(const std::expected<std::string, std::string>& printed) {
  // Only a failed run gives SyncStateFailed. Output that was printed but is not a sync state gives
  // SyncStateAbsent, which cached_sync_state may keep.
  if (!printed) return SyncStateFailed{{}, {}, std::nullopt, printed.error()};
  const SyncStateAbsent no_state;
  auto doc = json_object_in_output(*printed);
  if (!doc || doc->value("contract", Json()) != Json("local-read/1")) return no_state;
  // The error is looked for before the kind is tested, so an error answer needs only the right
  // contract for its code and message to be passed on.
  if (auto err = cli_error_from_answer(*doc)) return SyncStateAbsent{{}, {}, err->code, err->message, {}};
  if (doc->value("kind", Json()) != Json("cloud.sync")) return no_state;
  SyncState out;
  if (auto it = doc->find("vaults"); it != doc->end() && it->is_array())
    for (const auto& v : *it)
      if (auto rec = vault_sync_record(v)) out.vaults.push_back(std::move(*rec));
  // A login missing for the whole answer applies to each vault; a false or absent value here
  // leaves the vaults' own marks as they are.
  if (doc->value("needs_login", Json()) == Json(true))
    for (auto& v : out.vaults) v.needs_login = true;
  auto running = doc->find("running");
  if (running != doc->end() && running->is_boolean()) out.running = running->get<bool>();
  auto interval = doc->find("interval_s");
  // A negative or fractional interval is left unset, not rounded as the counters are.
  if (interval != doc->end() &&
      (interval->is_number_unsigned() || (interval->is_number_integer() && interval->get<int64_t>() >= 0)))
    out.interval_s = interval->get<uint64_t>();
  out.last_pass_at = text_member(*doc, "last_pass_at");
  return out;
}

SyncStateAnswer read_cloud_sync_state() { return sync_state_from_output(run_reader()); }

SyncStateAnswer cached_sync_state(bool force) {
  // `force` skips only this lookup; the new answer is still stored for later callers.
  if (!force) {
    std::lock_guard lock(g_cache_mu);
    if (g_slot.value && g_slot.generation == account_generation() &&
        std::chrono::steady_clock::now() - g_slot.at < std::chrono::seconds(60))
      return *g_slot.value;
  }
  // The static initialiser registers the hook once for the process, on the first call the cache
  // cannot answer and before anything is read.
  static const bool hooked = (on_account_change(AccountCache::sync_state, &forget_cached_sync_state), true);
  (void)hooked;
  // Read again once when the account changed meanwhile; a second change
  // answers that instead of the data.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t generation = account_generation();
    SyncStateAnswer result = read_cloud_sync_state();
    if (account_generation() != generation) continue;
    // A failure is returned but not stored, so the next call tries again instead of repeating it
    // for a minute.
    if (!std::holds_alternative<SyncStateFailed>(result)) {
      std::lock_guard lock(g_cache_mu);
      // Tested again under the lock, since the account may have changed after the test above and
      // the old account's answer must not enter the slot.
      if (generation == account_generation()) g_slot = {result, std::chrono::steady_clock::now(), generation};
    }
    return result;
  }
  return SyncStateFailed{{}, {}, std::string("account_changed"), std::nullopt};
}

void forget_cached_sync_state(uint64_t generation) {
  std::lock_guard lock(g_cache_mu);
  // Only the named generation is dropped, so a late call for the old account leaves an answer
  // already stored for the new one.
  if (g_slot.value && g_slot.generation == generation) g_slot = {};
}

// An empty reader brings back the real command. The cache is left alone, so an earlier answer may
// still be served until it expires or reset_sync_state_cache is called.
void set_sync_state_reader(SyncStateReader reader) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(reader);
}

void reset_sync_state_cache() {
  std::lock_guard lock(g_cache_mu);
  g_slot = {};
}

}  // namespace ondrel
