/*
 * Keeps the crash-report choice in one JSON file of the data folder and works out from it where a
 * report may go. A status is built afresh from that file, the address rules, the overrides and
 * this run's send counter; the counter and the noted consent flag are the state held in memory. A
 * new choice is written to the file first, then noted in the flag, and the status returned is read
 * back from the file.
 */
#include "features/support/support.hpp"

#include <atomic>
#include <ctime>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/text.hpp"

#ifndef ONDREL_CRASH_ENDPOINT
#define ONDREL_CRASH_ENDPOINT "https://cloud.ondrel.dev/api/v1/crash-reports"
#endif
#ifndef ONDREL_SUPPORT_ADDRESS
#define ONDREL_SUPPORT_ADDRESS "support@ondrel.dev"
#endif

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_sent{0};
// Starts false, so until note_crash_consent is called a reader sees no consent, whatever the file
// says.
std::atomic<bool> g_signal_consent{false};

// Private like every file of the data folder, though it holds only the
// choice and the address.
constexpr JsonStoreRules kCrashStore{.max_bytes = 1u << 20, .keep_damaged = true};

bool has_unicode_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<std::string> env_override(const char* name) { return text::env_text(name); }

}  // namespace

std::string_view default_crash_endpoint() { return ONDREL_CRASH_ENDPOINT; }

uint64_t crash_send_count() { return g_sent.load(); }
// fetch_add returns the count before the addition in one step, so attempts made at the same time
// get different numbers.
uint64_t next_crash_send_attempt() { return g_sent.fetch_add(1); }
void reset_crash_send_count_for_tests() { g_sent = 0; }

void note_crash_consent(bool on) { g_signal_consent = on; }
bool crash_consent_noted() { return g_signal_consent.load(); }

CrashConfig read_crash_config(const fs::path& data) {
  // An empty folder would turn the path below into a bare file name in the working directory.
  if (data.empty()) return {};
  // A wrong type, a repeated key or anything after the object: defaults,
  // and the file is set aside.
  return load_json_store(data / "crash-reports.json", kCrashStore,
                         [](const StoredJson& s) -> std::expected<CrashConfig, std::string> {
                           if (!s.value.is_object()) return std::unexpected(std::string("not an object"));
                           return read_record_text<CrashConfig>(s.text);
                         })
      .value_or(CrashConfig{});
}

// The winner is picked before it is checked, and a bad winner does not fall back to the next
// candidate: an override of "abc" gives none even when a good address is stored.
std::optional<std::string> crash_endpoint(const std::optional<std::string>& stored,
                                          const std::optional<std::string>& override_value) {
  std::string winner;
  if (override_value && !blank(*override_value)) winner = *override_value;
  else if (stored && !blank(*stored)) winner = *stored;
  else winner = std::string(default_crash_endpoint());
  winner = std::string(text::trim(winner));
  if (winner.starts_with("https://") && winner.size() > 8 && !has_unicode_space(winner)) return winner;
  // Plain http only to this computer: a loopback name followed directly by
  // ":" or "/". A port part holding "@" would make the loopback name a user
  // name and send the report elsewhere ("http://127.0.0.1:1@elsewhere").
  for (std::string_view local : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    // The length test keeps the index on the next line in range; a loopback name with nothing
    // after it is refused.
    if (winner.size() <= local.size() || !winner.starts_with(local)) continue;
    const char next = winner[local.size()];
    if (next == '/') return winner;
    if (next != ':') continue;
    const std::string_view port = std::string_view(winner).substr(local.size() + 1);
    // The port part ends at the first "/", "?" or "#", or at the end of the text. After
    // ":8080/a@b" it is "8080", so an "@" in the path does no harm.
    if (port.substr(0, port.find_first_of("/?#")).find('@') == std::string_view::npos) return winner;
  }
  return std::nullopt;
}

std::string encode_mail_subject(std::string_view subject) {
  std::string encoded;
  for (char ch : subject) encoded += ch == ' ' ? std::string("%20") : std::string(1, ch);
  return encoded;
}

std::string support_address() {
  // Unlike the report address, an override that fails these tests is dropped for the built-in one,
  // so there is an address in every case.
  if (auto v = env_override("ONDREL_SUPPORT_ADDRESS");
      v && !blank(*v) && v->find('@') != std::string::npos && !has_unicode_space(*v))
    return *v;
  return ONDREL_SUPPORT_ADDRESS;
}

CrashStatus crash_status_of(const fs::path& data) {
  CrashConfig c = read_crash_config(data);
  auto address = crash_endpoint(c.endpoint, env_override("ONDREL_CRASH_REPORT_ENDPOINT"));
  // With version 2 current, a stored choice of enabled and consent 1 shows as enabled false and
  // reconfirm true: the person has to be asked again.
  bool current = c.consent >= kCrashConsentVersion;
  CrashStatus out;
  out.enabled = c.enabled && current;
  out.endpoint = address;
  if (address) out.destination = *address == default_crash_endpoint() ? "Ondrel, hosted in Switzerland" : *address;
  out.reconfirm = c.enabled && !current;
  out.release_build = true;
  out.decided_at = c.decided_at;
  out.sent = crash_send_count();
  out.support = support_address();
  return out;
}

Json crash_status(const fs::path& data) { return write_record(crash_status_of(data)); }

std::string format_utc_timestamp(int64_t seconds, uint32_t fraction) {
  // Times before 1970 are shown as its first second. The fraction counts microseconds and wraps at
  // a million, so (0, 1500000) gives "1970-01-01T00:00:00.500000Z".
  std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, fraction % 1000000u);
  return buf;
}

std::expected<Json, std::string> set_crash_reports(const fs::path& data, bool enabled) {
  auto status = TRY(choose_crash_reports(data, enabled));
  return write_record(status);
}

std::expected<CrashStatus, std::string> choose_crash_reports(const fs::path& data, bool enabled) {
  if (data.empty()) return std::unexpected("The app's data folder is not ready yet.");
  CrashConfig c = read_crash_config(data);
  // The stored address is carried over; the consent version becomes the current one, which ends a
  // pending reconfirm.
  CrashConfig next{enabled, c.endpoint, format_utc_timestamp(static_cast<int64_t>(std::time(nullptr)), 0),
                   kCrashConsentVersion};
  std::string text = json::dump(write_record(next), 2);
  // A failed write returns here, before the pending file is removed and the flag changed, so the
  // choice in memory does not run ahead of the one on disk.
  if (auto written = write_json_store(data / "crash-reports.json", text, kCrashStore); !written)
    return std::unexpected(written.error().message);
  std::error_code ec;
  if (!enabled) fs::remove(data / "crash-pending.json", ec);
  note_crash_consent(enabled);
  return crash_status_of(data);
}

}  // namespace ondrel
