/*
 * Fetches a gateway key through the companion tool, checks the answer strictly, and remembers
 * refusals on disk for a limited time. Parsing splits the output into an answer record without the
 * secret and, for a valid "ready" answer only, a separate key. The answer's ok flag steers what
 * follows: false means that nothing was learned, so the refusal file stays as it is, while true
 * lets the answer write or remove it. The file's folder is shared state behind a mutex, and until
 * it is set there is no refusal file to read or write.
 */
#include "features/access/gateway_key.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Adds but stops at the ends of the range, so a time near the maximum does not wrap round to the
// past.
int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > kI64Max - b) return kI64Max;
  if (b < 0 && a < kI64Min - b) return kI64Min;
  return a + b;
}

std::optional<uint64_t> non_negative_int(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first because one above the signed maximum would not survive
  // get<int64_t>. Negative numbers and fractions give none.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->get<int64_t>() < 0) return std::nullopt;
  return static_cast<uint64_t>(it->get<int64_t>());
}

// Gives none for a non-object, a missing member or a non-string, so comparing the result with a
// literal is simply false in those cases.
std::optional<std::string> text_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// These are the states the refusal file may hold. "stopped" is not among them: decide() derives it
// anew from usage, so it ends as soon as usage no longer says so.
bool is_refusal(const std::string& s) { return s == "forbidden" || s == "not_configured" || s == "too_many_keys"; }

std::mutex g_dir_mu;
std::optional<fs::path> g_dir;

}  // namespace

Json gateway_answer(bool ok, bool available, std::optional<std::string> state, std::optional<std::string> next_step,
                    std::optional<uint64_t> retry_after_s, std::optional<std::string> expires_at) {
  return write_record(
      GatewayStatus{ok, available, std::move(state), std::move(next_step), retry_after_s, std::move(expires_at)});
}

// ok is false here, which makes the slot keep a key that is still fresh and the refusal file stay
// untouched.
Json gateway_failed_answer() { return gateway_answer(false, false); }

std::expected<std::string, std::string> run_gateway_key_request() {
  auto run = TRY(sentence_only(run_ondrel_cli({"cloud", "gateway", "key", "--json"}, home_dir_or_root(), std::nullopt,
                                              std::chrono::seconds(25))));
  // Output cut at the run's cap is no answer; a non-zero exit status still
  // carries one (a key limit comes as an error answer).
  if (run.stdout_cut) return std::unexpected(std::string("ondrel printed more than an answer holds"));
  return std::move(run.stdout_bytes);
}

std::optional<GatewayKey> parse_gateway_key_record(const Json& g, int64_t now_us) {
  auto base = text_member(g, "base_url");
  auto key = text_member(g, "key");
  auto expires = text_member(g, "expires_at");
  if (!base || !key || !expires) return std::nullopt;
  std::string url(text::trim(*base));
  if (!is_plain_https_link(url)) return std::nullopt;
  if (key->empty() || key->size() > 4096) return std::nullopt;
  // Only printable ASCII without the space is let through. The key helper prints the key as one
  // line, so a line break inside it would cut the key in two.
  for (unsigned char c : *key)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  auto at = parse_rfc3339_micros(text::trim(*expires));
  // The key needs more than two minutes left, the same margin the slot uses, so an accepted key is
  // not already stale when stored. With 120 seconds left it is refused, with 121 it is taken.
  if (!at || !(*at > sat_add(now_us, 120'000'000))) return std::nullopt;
  return GatewayKey{std::move(url), *key, *at};
}

ParsedGatewayAnswer parse_gateway_key_answer(std::string_view output, int64_t now_us) {
  // Output that does not follow the contract gives ok true, unavailable and no state. Unlike the
  // failed answer, this replaces the slot's entry and removes the refusal file.
  const Json none = gateway_answer(true, false);
  auto doc = json_object_in_output(output);
  if (!doc) return {none, {}};
  if (text_member(*doc, "contract") != "local-read/1") return {none, {}};
  if (auto err = cli_error_from_answer(*doc)) {
    // Only a rate limit whose reason is "gateway_keys" becomes the refusal "too_many_keys". Any
    // other error, including a rate limit for another reason, is a plain failure and is not
    // remembered.
    if (err->code != "rate_limited") return {gateway_failed_answer(), {}};
    const Json error = doc->value("error", Json());
    // The reason may stand in the error, in its details or at the top level; the first one found
    // in that order counts.
    std::optional<std::string> reason = text_member(error, "reason");
    if (!reason) reason = text_member(error.is_object() ? error.value("details", Json()) : Json(), "reason");
    if (!reason) reason = text_member(*doc, "reason");
    if (reason != "gateway_keys") return {gateway_failed_answer(), {}};
    auto retry = non_negative_int(*doc, "retry_after_s");
    if (!retry) retry = non_negative_int(error, "retry_after_s");
    // Caps the wait at an hour, so 7200 becomes 3600 in the answer.
    if (retry) retry = std::min<uint64_t>(*retry, 3600);
    return {gateway_answer(true, true, "too_many_keys", std::nullopt, retry), {}};
  }
  if (text_member(*doc, "kind") != "cloud.gateway.key") return {none, {}};
  auto state = text_member(*doc, "state");
  if (!state || !(*state == "ready" || *state == "stopped" || is_refusal(*state))) return {none, {}};
  const bool available = doc->value("available", Json()) == Json(true);
  if (*state == "ready") {
    auto it = doc->find("gateway");
    // A "ready" without available true or without a usable key record counts as a failure, so it
    // does not push out a key that is still held.
    if (it == doc->end() || !available) return {gateway_failed_answer(), {}};
    auto key = parse_gateway_key_record(*it, now_us);
    if (!key) return {gateway_failed_answer(), {}};
    // Reading expires_at without a check relies on parse_gateway_key_record having succeeded,
    // which requires that member to be text. The answer carries the expiry but neither the key nor
    // the base address.
    return {gateway_answer(true, true, "ready", std::nullopt, std::nullopt,
                           std::string(text::trim(*text_member(*it, "expires_at")))),
            std::move(key)};
  }
  std::optional<std::string> next;
  // "top_up" is the only next step passed on, and it is dropped for a key limit.
  if (text_member(*doc, "next_step") == "top_up" && *state != "too_many_keys") next = "top_up";
  auto retry = non_negative_int(*doc, "retry_after_s");
  if (retry) retry = std::min<uint64_t>(*retry, 3600);
  return {gateway_answer(true, available, *state, next, retry), {}};
}

void set_gateway_data_dir(const fs::path& folder) {
  std::lock_guard lk(g_dir_mu);
  if (!g_dir) g_dir = folder;
}

std::optional<fs::path> gateway_data_dir() {
  std::lock_guard lk(g_dir_mu);
  return g_dir;
}

std::optional<fs::path> gateway_refusal_path() {
  auto dir = gateway_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "gateway-refusal.json";
}

void write_refusal_file(const fs::path& path, const Json& answer, int64_t now_us) {
  if (!answer.is_object() || answer.value("ok", Json()) != Json(true)) return;
  auto state = text_member(answer, "state");
  if (!state || !is_refusal(*state)) {
    // An ok answer that is no refusal ends an earlier one, so the next session may ask again.
    remove_file_quietly(path);
    return;
  }
  int64_t seconds = 3600;
  if (*state == "too_many_keys") {
    auto retry = non_negative_int(answer, "retry_after_s");
    // A key limit lasts as long as the tool says, within 1 to 60 minutes: 30 becomes 60 seconds,
    // and no value means 600. The other refusals keep the full hour set above.
    seconds = retry ? static_cast<int64_t>(std::clamp<uint64_t>(*retry, 60, 3600)) : 600;
  }
  Json record{{"state", *state}, {"expires_at_us", sat_add(now_us, seconds * 1'000'000)}};
  (void)write_json_file_atomic(path, record);
}

std::optional<std::string> read_refusal_file_at(const fs::path& path, int64_t now_us) {
  auto bytes = read_file(path, 4096);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto state = text_member(*doc, "state");
  if (!state || !is_refusal(*state)) return std::nullopt;
  auto it = doc->find("expires_at_us");
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  // This check comes before the signed read below, where a larger unsigned value would turn into a
  // wrong time.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kI64Max)) return std::nullopt;
  const int64_t until = it->get<int64_t>();
  // The end must lie ahead, but by no more than 61 minutes. Refusals are written for at most 60,
  // so an end two hours ahead, as after the clock was set back, is ignored instead of blocking for
  // that long.
  if (!(now_us < until && until <= sat_add(now_us, 3'660'000'000))) return std::nullopt;
  return state;
}

std::optional<std::string> read_refusal_file() {
  auto path = gateway_refusal_path();
  if (!path) return std::nullopt;
  return read_refusal_file_at(*path, wall_clock_us());
}

}  // namespace ondrel
