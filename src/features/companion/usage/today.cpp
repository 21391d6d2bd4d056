/*
 * Finds one day's token counts by asking the companion tool, first for its gain document and then,
 * when that gives nothing, for its older statistics. ondrel_today_of checks the cache, then the
 * date, then runs the commands; today_from_gain and today_from_stats turn either document into the
 * same kind of answer. The cache holds a single date's answer behind a mutex, and that mutex is
 * not held while a command runs.
 */
#include "features/companion/usage/today.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

namespace {

struct Cached {
  std::string date;
  std::chrono::steady_clock::time_point at;
  OndrelToday answer;
};
std::mutex g_today_mu;
std::optional<Cached> g_cached;

OndrelToday blank(const std::string& date) {
  OndrelToday a;
  a.date = date;
  return a;
}

// Parsed JSON may hold a positive number as signed or unsigned, so both are taken; a negative
// number, a fraction or a text gives none rather than 0.
std::optional<uint64_t> whole(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// Any whole number, negative ones too, as the older statistics give it.
std::optional<WholeCount> signed_whole(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  return WholeCount{*it};
}

std::optional<WholeCount> count_of(std::optional<uint64_t> n) {
  if (!n) return std::nullopt;
  return WholeCount{Json(*n)};
}

// "$" and the value with two decimals, however wide it is.
std::string dollars(double v) {
  // The first call measures without writing; its result leaves out the closing zero byte, hence
  // the one more below, cut off again at the end.
  int n = std::snprintf(nullptr, 0, "$%.2f", v);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "$%.2f", v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The input less the output ("output_tokens", 0 when not a whole number),
// 0 when that would be negative; a negative output adds to the input (at
// most the largest count).
uint64_t saved_of(uint64_t in, const Json& entry) {
  auto it = entry.find("output_tokens");
  if (it == entry.end() || !it->is_number_integer()) return in;
  if (it->is_number_unsigned()) {
    uint64_t out = it->get<uint64_t>();
    return in > out ? in - out : 0;
  }
  int64_t out = it->get<int64_t>();
  if (out >= 0) return in > static_cast<uint64_t>(out) ? in - static_cast<uint64_t>(out) : 0;
  // Negating the lowest int64_t would overflow, so one is added before the sign change and again
  // after it: -5 gives 4, then 5.
  uint64_t more = static_cast<uint64_t>(-(out + 1)) + 1;
  return in > UINT64_MAX - more ? UINT64_MAX : in + more;
}

// The entry of the day, walking the list from its end.
std::optional<Json> entry_for(const Json& doc, const char* list, const std::string& date) {
  if (!doc.is_object() || !doc.contains(list) || !doc[list].is_array()) return std::nullopt;
  const Json& days = doc[list];
  // Should a date occur twice, the later entry in the list wins.
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    if (it->is_object() && it->value("date", Json()) == Json(date)) return *it;
  return std::nullopt;
}

}  // namespace

OndrelToday today_from_gain(const Json& doc, const std::string& date) {
  OndrelToday a = blank(date);
  a.ok = true;
  a.source = "gain.daily";
  // Zero stands for a day the document does not list. Once an entry is found, both fields are
  // taken from it, and a missing one becomes none.
  a.input = 0;
  a.saved = 0;
  if (auto e = entry_for(doc, "days", date)) {
    a.input = whole(*e, "input_tokens");
    a.saved = whole(*e, "tokens_saved");
    a.commands = count_of(whole(*e, "commands"));
    if (e->contains("saved_usd") && (*e)["saved_usd"].is_number()) a.usd = dollars((*e)["saved_usd"].get<double>());
  }
  return a;
}

OndrelToday today_from_stats(const Json& doc, const std::string& date) {
  OndrelToday a = blank(date);
  a.ok = true;
  a.source = "stats";
  a.input = 0;
  a.saved = 0;
  if (auto e = entry_for(doc, "daily", date)) {
    // Unlike with the gain document, a missing input counts as 0 here, because saved_of needs a
    // number to subtract from: 1000 in and 300 out give 700 saved.
    uint64_t in = whole(*e, "input_tokens").value_or(0);
    a.input = in;
    a.saved = saved_of(in, *e);
    a.commands = signed_whole(*e, "commands");
  }
  return a;
}

OndrelToday ondrel_today_of(const std::string& date) {
  {
    std::lock_guard lk(g_today_mu);
    if (g_cached && g_cached->date == date &&
        std::chrono::steady_clock::now() - g_cached->at < std::chrono::seconds(60))
      return g_cached->answer;
  }
  // Checks just the length and the characters, before the text is used for a lookup; a refused
  // date is not cached.
  bool shape = date.size() == 10;
  for (char c : date) shape = shape && ((c >= '0' && c <= '9') || c == '-');
  if (!shape) {
    OndrelToday bad = blank(date);
    bad.error = "bad date";
    return bad;
  }
  OndrelToday answer;
  if (auto gain = run_cli_for_kind(read_ondrel_capabilities(), "gain", "daily", "gain.daily",
                                   {"gain", "--daily", "--json", "--days", "2"}, {{"days", "2"}},
                                   std::chrono::seconds(30))) {
    answer = today_from_gain(*gain, date);
  } else if (auto stats = run_ondrel_json({"stats", "json"}, std::chrono::seconds(25), std::nullopt)) {
    answer = today_from_stats(stats->value, date);
  } else {
    answer = blank(date);
    answer.error = locate_ondrel_program() ? "Ondrel gave no stats document." : "ondrel is not on the login PATH.";
  }
  std::lock_guard lk(g_today_mu);
  // A failed answer is cached too, so a tool installed meanwhile may show up to a minute later.
  // Another date replaces the entry.
  g_cached = Cached{date, std::chrono::steady_clock::now(), answer};
  return answer;
}

Json ondrel_today(const std::string& date) { return write_record(ondrel_today_of(date)); }

void reset_today_cache_for_tests() {
  std::lock_guard lk(g_today_mu);
  g_cached.reset();
}

}  // namespace ondrel
