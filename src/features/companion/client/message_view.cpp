/*
 * Maintains one process-wide list of recent bus messages behind a single mutex, and sums tool
 * calls into batches that a thread turns into events. Snapshots and single messages go through the
 * same insertion step, which replaces a row by id, keeps the order and trims the oldest; the
 * cursor they bring is stored and goes into the next query. Readers get rows only after a snapshot
 * has marked the view synced, and while its load is recent. The insertion and cursor helpers take
 * no lock, so their callers hold the view's mutex. Each tool-call batch has a lock of its own,
 * apart from the view's.
 */
#include "features/companion/client/message_view.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "features/companion/client/socket_http.hpp"

namespace ondrel {

namespace {

// The age is compared with ">", so 24,999,999 microseconds still count as fresh and 25,000,000 do
// not.
constexpr int64_t kViewFreshMicros = 24'999'999;

// Read and changed only with g_view_mu held.
MessageView g_view;
std::mutex g_view_mu;

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass two or four characters already checked as digits, so the value fits an int.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar
// (negative before it); a day past the month's end runs into the next month.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts January and February in the year before and a leap
  // day at the very end.
  y -= m <= 2;
  // Integer division rounds toward zero; taking 399 off first makes it round down, so year -1
  // falls in era -1 as its year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135,080; 584,388 + 135,080 -
  // 719,468 gives 0.
  return era * 146'097 + doe - 719'468;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A JSON integer of 0 or more, written without fraction or exponent.
std::optional<uint64_t> whole_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// An absent or non-text member reads as empty, so a row without a timestamp sorts first and is
// trimmed first.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A row without a readable "expires_at" does not expire; one whose time equals `now` already has.
bool expired(const Json& row, uint64_t now) {
  auto it = row.find("expires_at");
  if (it == row.end() || !it->is_string()) return false;
  auto at = parse_rfc3339_micros(it->get<std::string>());
  return at && *at <= static_cast<int64_t>(now);
}

}  // namespace

uint64_t now_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::optional<int64_t> parse_rfc3339_micros(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  // The length test above keeps these fixed positions inside the text.
  for (size_t i : {0u, 5u, 8u, 11u, 14u, 17u})
    if (!digits(t.substr(i, i == 0 ? 4 : 2))) return std::nullopt;
  const int64_t year = num(t.substr(0, 4)), month = num(t.substr(5, 2)), day = num(t.substr(8, 2));
  const int64_t hour = num(t.substr(11, 2)), minute = num(t.substr(14, 2)), second = num(t.substr(17, 2));
  // Second 60 is let through for leap seconds and runs on, so 23:59:60 equals 00:00:00 of the next
  // day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    // The first digit is worth 100,000 microseconds, so ".5" gives 500,000. After six digits the
    // scale is 0 and further ones add nothing: ".1234567" gives 123,456.
    int64_t scale = 100000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      frac += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':' && digits(t.substr(i + 1, 2)) &&
             digits(t.substr(i + 4, 2)) && num(t.substr(i + 1, 2)) <= 23 && num(t.substr(i + 4, 2)) <= 59) {
    // Seconds east of UTC, taken off below: 12:00:00+02:00 has offset 7200 and becomes 10:00:00
    // UTC.
    offset = (num(t.substr(i + 1, 2)) * 3600 + num(t.substr(i + 4, 2)) * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Plain calendar arithmetic: the C library's conversions follow the local
  // zone's data, and a leap-second zone would shift every time.
  const int64_t secs = days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is -1 second plus
  // 500,000, so -500,000.
  return (secs - offset) * 1'000'000 + frac;
}

bool bus_view_page(MessageView& view, const Json& row, uint64_t now) {
  if (!row.is_object()) return false;
  auto id = row.find("id");
  if (id == row.end() || !id->is_string()) return false;
  const std::string key = id->get<std::string>();
  // The old row goes before the expiry test, so an expired copy of a known message removes it from
  // the view although the answer is false.
  std::erase_if(view.rows, [&](const Json& r) { return text_of(r, "id") == key; });
  if (expired(row, now)) return false;
  Json stored = row;
  // The cursor is a place in the stream, not part of the message; it is kept once, in view.cursor.
  stored.erase("cursor");
  const std::string ts = text_of(stored, "timestamp");
  // Timestamps are compared as text, and the id settles equal ones.
  auto at = std::upper_bound(view.rows.begin(), view.rows.end(), std::pair(ts, key),
                             [](const std::pair<std::string, std::string>& k, const Json& r) {
                               return k < std::pair(text_of(r, "timestamp"), text_of(r, "id"));
                             });
  view.rows.insert(at, std::move(stored));
  // With 301 rows the first one goes. That can be the row just inserted, when it is the oldest,
  // and the answer is still true.
  if (view.rows.size() > kMessageViewRows)
    view.rows.erase(view.rows.begin(), view.rows.begin() + static_cast<long>(view.rows.size() - kMessageViewRows));
  return true;
}

std::optional<std::vector<Json>> bus_view_rows() {
  std::lock_guard lk(g_view_mu);
  uint64_t now = now_micros();
  // A signed difference: after the clock was set back, a load that now lies
  // ahead still counts as recent.
  if (!g_view.loaded_at || !g_view.synced ||
      static_cast<int64_t>(now) - static_cast<int64_t>(*g_view.loaded_at) > kViewFreshMicros)
    return std::nullopt;
  // Rows are copied, so the caller can use them without the lock. Expired ones are left out of the
  // copy but stay in the view.
  std::vector<Json> out;
  for (const auto& r : g_view.rows)
    if (!expired(r, now)) out.push_back(r);
  return out;
}

std::optional<int64_t> parse_view_cursor(std::string_view text) {
  if (!text.starts_with("m1.")) return std::nullopt;
  std::string_view rest = text.substr(3);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (!digits(rest)) return std::nullopt;
  // from_chars takes a "-" but no "+", so the sign is read by hand and only a minus put back:
  // "m1.+42" gives 42, "m1.-5" gives -5.
  std::string body = (negative ? "-" : "") + std::string(rest);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

void advance_view_cursor(MessageView& view, const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return;
  std::string next = value.get<std::string>();
  if (view.cursor) {
    auto cur = parse_view_cursor(*view.cursor), nv = parse_view_cursor(next);
    // Only a cursor known to be lower is refused: "m1.9" does not replace "m1.10". When either
    // does not read as a number, the new one is taken.
    if (cur && nv && *nv < *cur) return;
  }
  view.cursor = std::move(next);
}

// These two serve with_message_view. The mutex is not recursive, so a function passed there must
// not call one that locks the view itself.
std::mutex& message_view_mutex() { return g_view_mu; }
MessageView& message_view_locked() { return g_view; }

std::string message_view_query() {
  std::string q = "&view=messages&limit=" + std::to_string(kMessageViewQueryLimit);
  std::lock_guard lk(g_view_mu);
  if (g_view.cursor) q += "&cursor=" + percent_encode_query(*g_view.cursor);
  return q;
}

// Rows and cursor stay, so the next query goes on from the same place; bus_view_rows gives none
// until a snapshot sets `synced` again.
void mark_view_unsynced() {
  std::lock_guard lk(g_view_mu);
  g_view.synced = false;
}

Json on_view_message(const Json& data, const std::string& root) {
  {
    std::lock_guard lk(g_view_mu);
    // Only a message that was taken moves the cursor. The event below is returned either way.
    if (bus_view_page(g_view, data, now_micros()) && data.is_object() && data.contains("cursor"))
      advance_view_cursor(g_view, data["cursor"]);
  }
  return Json{{"type", "message"}, {"data", data}, {"project_root", root}};
}

Json on_view_snapshot(const Json& data, const std::string& root) {
  {
    std::lock_guard lk(g_view_mu);
    uint64_t now = now_micros();
    if (data.is_object() && data.value("view", Json()) == Json("messages") && data.contains("rows") &&
        data["rows"].is_array()) {
      // Any mode but "delta" starts afresh. The cursor must be dropped too, or advance_view_cursor
      // would refuse a lower one from the new snapshot. A delta leaves loaded_at alone and so does
      // not prolong the view's freshness.
      if (data.value("mode", Json()) != Json("delta")) {
        g_view.rows.clear();
        g_view.cursor.reset();
        g_view.loaded_at = now;
      }
      for (const auto& row : data["rows"]) bus_view_page(g_view, row, now);
      if (data.contains("cursor")) advance_view_cursor(g_view, data["cursor"]);
      g_view.synced = true;
    }
  }
  Json view = data.is_object() && data.contains("view") ? data["view"] : Json();
  Json mode = data.is_object() && data.contains("mode") ? data["mode"] : Json();
  // The event names just the view and mode, without the rows.
  return Json{{"type", "message"}, {"data", {{"view", view}, {"mode", mode}}}, {"project_root", root}};
}

void count_tool_call(ToolCallBatch& batch, const Json& data) {
  std::lock_guard lk(batch.mu);
  // The first call after an emission starts the second; a call counts even when its token numbers
  // do not read.
  if (!batch.first_at) batch.first_at = read_clock(batch.now);
  ++batch.count;
  if (!data.is_object()) return;
  if (auto it = data.find("tokens_original"); it != data.end())
    if (auto n = whole_count(*it)) batch.tokens_original = saturating_add(batch.tokens_original, *n);
  if (auto it = data.find("tokens_saved"); it != data.end())
    if (auto n = whole_count(*it)) batch.tokens_saved = saturating_add(batch.tokens_saved, *n);
}

Json tool_calls_payload(uint64_t count, uint64_t original, uint64_t saved, const std::string& root) {
  return Json{{"type", "tool_calls"},
              {"data", {{"count", count}, {"tokens_original", original}, {"tokens_saved", saved}}},
              {"project_root", root}};
}

void run_tool_call_batcher(std::shared_ptr<ToolCallBatch> batch, std::shared_ptr<std::atomic<bool>> running,
                           AppHandle* app, std::string root) {
  for (;;) {
    // Read before the batch is looked at, so the last turn still sends the calls counted before
    // the flag went false.
    const bool go_on = running->load();
    std::optional<Json> payload;
    {
      std::lock_guard lk(batch->mu);
      if (batch->first_at && (!go_on || read_clock(batch->now) - *batch->first_at >= std::chrono::seconds(1))) {
        payload = tool_calls_payload(batch->count, batch->tokens_original, batch->tokens_saved, root);
        // Cleared under the same lock that read the totals, so no call is lost or counted twice.
        batch->count = batch->tokens_original = batch->tokens_saved = 0;
        batch->first_at.reset();
      }
    }
    // Sent after the lock is released, so counting does not wait for it.
    if (payload && app) app->emit(events::ondrel_event, *payload);
    if (!go_on) return;
    sleep_on(batch->sleep, std::chrono::milliseconds(250));
  }
}

}  // namespace ondrel
