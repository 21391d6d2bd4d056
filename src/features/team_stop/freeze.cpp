#include "features/team_stop/freeze.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/team_stop/landing.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Setting and lifting share one lock, so two stops at once in this process
// keep the first record: the one whose bytes went to the hosts.
std::mutex g_freeze_mu;
// Gives each temporary file of this process its own number, also when two are made within the same
// clock tick.
std::atomic<uint64_t> g_temp_counter{0};

// Takes whole numbers from zero up: 1 passes, while -1, 1.0 and "1" give none, which makes the
// whole record unreadable.
std::optional<uint64_t> read_version(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Shared by the object and the array form. One field of the wrong type rejects the record; empty
// strings pass.
std::optional<Freeze> from_fields(const Json& v, const Json& since, const Json& source, const Json& reason,
                                  const Json& by) {
  auto version = read_version(v);
  if (!version || !since.is_string() || !source.is_string() || !reason.is_string() || !by.is_string())
    return std::nullopt;
  return Freeze{*version, since.get<std::string>(), source.get<std::string>(), reason.get<std::string>(),
                by.get<std::string>()};
}

// The empty `since` marks this as no real record: `set_local_freeze` keeps only a stop that has a
// time.
Freeze damaged_record() { return Freeze{1, "", "local", "", ""}; }

// Process id, counter and the nanoseconds within the second, such as ".4711.0.250.tmp". The id
// keeps two running processes apart, the counter two writes of one process.
std::string temp_suffix() {
  auto ns = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = ns.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() % 1000000000;
  return "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) + "." +
         std::to_string(nanos) + ".tmp";
}

}  // namespace

fs::path freeze_path() {
  fs::path data = app_data_dir();
  // Without a readable Landing configuration the record lies in the data folder itself. The path
  // is worked out on each call, so a changed `state_dir` moves where the stop is looked for.
  if (auto status = landing_status_path(data, landing_home()); status && status->has_parent_path())
    return status->parent_path() / "freeze.json";
  return data / "freeze.json";
}

std::optional<Freeze> parse_freeze(std::string_view content) {
  // The JSON reader passes over a leading byte-order mark; a record admits
  // only spaces, tabs and line breaks around it.
  if (content.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = json::parse(content);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  if (j.is_object()) {
    // All five keys must be there before they are indexed; further keys are ignored.
    for (const char* k : {"v", "since", "source", "reason", "by"})
      if (!j.contains(k)) return std::nullopt;
    return from_fields(j["v"], j["since"], j["source"], j["reason"], j["by"]);
  }
  // The same record as a bare list, in the order v, since, source, reason, by, with exactly five
  // entries.
  if (j.is_array() && j.size() == 5) return from_fields(j[0], j[1], j[2], j[3], j[4]);
  return std::nullopt;
}

std::optional<Freeze> read_local_freeze(const fs::path& path) {
  // The read opens without blocking and takes only a regular file of at most
  // 64 KiB: a pipe or a device planted at the name is a damaged record, not
  // a hang of the command thread.
  auto content = read_file(path, kFreezeFileLimit);
  // Only a missing file means no stop. Other errors, such as a denied read or a file over the
  // limit, go on with empty text, which does not parse and so ends as the damaged record.
  if (!content && content.error() == ENOENT) return std::nullopt;
  std::string text = content ? *content : std::string();
  if (!text::is_valid_utf8(text)) text.clear();
  if (auto f = parse_freeze(text)) return f;
  return damaged_record();
}

std::expected<Freeze, std::string> set_local_freeze(const fs::path& path, std::string_view reason,
                                                    const std::string& now) {
  // The reason is checked before the file is looked at, so a bad one fails even while a stop is in
  // force.
  auto cleaned = TRY(check_stop_reason(reason));
  std::lock_guard lk(g_freeze_mu);
  // A second stop succeeds with the first one's time and reason; its own reason is dropped. A
  // damaged record has no time and is overwritten below.
  if (auto existing = read_local_freeze(path); existing && !existing->since.empty()) return *existing;
  Freeze record{1, now, "local", cleaned, "app"};
  std::string bytes = freeze_json_bytes(record);
  // A bare file name has no parent folder to create or write in.
  if (!path.has_parent_path() || path.parent_path().empty())
    return std::unexpected(std::string("The stop has no folder to go to."));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(std::string("Could not make the folder for the stop."));
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.sync_file = true;
  opts.sync_folder = true;
  opts.temp_suffix = temp_suffix();
  opts.hidden_temp = true;
  if (!write_file_atomic(path, bytes, opts))
    return std::unexpected(std::string("Could not write the stop on this computer."));
  return record;
}

// Lifting a stop that is not there succeeds, so it may be repeated. Damaged files are removed as
// well, since the content is not read.
std::expected<void, std::string> clear_local_freeze(const fs::path& path) {
  std::lock_guard lk(g_freeze_mu);
  // unlink, not a general remove: an empty folder at the name is not a stop
  // that may be lifted by deleting it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::string("Could not lift the stop on this computer."));
}

std::expected<std::string, std::string> check_stop_reason(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(text, i);
    // Control characters are dropped without a space in their place: "a", line break, "b" becomes
    // "ab". The other characters keep their original bytes.
    if (!text::is_control(c)) kept.append(text.substr(start, i - start));
  }
  // Trimming comes after the removal, so spaces that stood behind a leading control character go
  // too.
  std::string cleaned(text::trim(kept));
  if (cleaned.empty()) return std::unexpected(std::string("Say why you stop everything."));
  // The limit counts code points, not bytes: 500 two-byte letters pass with 1000 bytes.
  size_t count = 0;
  for (size_t i = 0; i < cleaned.size(); ++count) text::next_code_point(cleaned, i);
  if (count > kStopReasonMax) return std::unexpected(std::string("The reason is longer than 500 characters."));
  return cleaned;
}

std::string freeze_json_bytes(const Freeze& f) { return json::dump(freeze_to_value(f)); }

// `parse_freeze` refuses an object that lacks one of these keys, so all five are written even when
// empty.
Json freeze_to_value(const Freeze& f) {
  Json j = Json::object();
  j["v"] = f.v;
  j["since"] = f.since;
  j["source"] = f.source;
  j["reason"] = f.reason;
  j["by"] = f.by;
  return j;
}

std::string utc_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Days since the epoch to the proleptic Gregorian calendar.
  int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts a leap day last in its year. For 951782400
  // seconds, days is 11016 and z is 730484, giving era 4, doe 146096, yoe 399, y 1999, doy 365, mp
  // 11, d 29 and m 2; the step below makes the year 2000, so the text is 2000-02-29T00:00:00Z.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return buf;
}

std::string now_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return utc_text(secs.count());
}

// Control characters do not use up the count, but leading spaces do, since trimming comes last:
// with n = 3, "  abcd" is cut to "  a" and gives "a".
std::string clip_text_trimmed(std::string_view text, size_t n) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < n;) {
    size_t start = i;
    char32_t c = text::next_code_point(text, i);
    if (text::is_control(c)) continue;
    kept.append(text.substr(start, i - start));
    ++count;
  }
  return std::string(text::trim(kept));
}

}  // namespace ondrel
