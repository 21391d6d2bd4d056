// The tokens the companion tool kept out of the agents' context on one day,
// from its daily gain document or, failing that, its statistics document;
// the last answer is kept for a minute.
#pragma once

#include <expected>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// A whole number as the document gave it: the daily document's count may
// pass the signed range, the older statistics may give a negative one.
struct WholeCount {
  Json value;

  static std::expected<WholeCount, std::string> read(const Json& v) {
    if (!v.is_number_integer()) return std::unexpected(json::invalid_type(v, "a whole number"));
    return WholeCount{v};
  }
  static std::string ts_type() { return "number"; }
};
inline void to_json(Json& out, const WholeCount& c) { out = c.value; }

// The day's counts and which document gave them ("gain.daily" or "stats");
// a count the document does not hold is none.
struct OndrelToday {
  bool ok = false;
  std::optional<std::string> error;
  std::string date;
  std::optional<uint64_t> input;
  std::optional<uint64_t> saved;
  std::optional<WholeCount> commands;
  std::optional<std::string> usd;
  std::optional<std::string> source;

  static constexpr std::string_view record_name = "OndrelToday";
  static constexpr std::size_t array_min = 8;
  static constexpr auto fields() {
    using T = OndrelToday;
    return std::tuple{required("ok", &T::ok),       required("error", &T::error),  required("date", &T::date),
                      required("input", &T::input), required("saved", &T::saved),  required("commands", &T::commands),
                      required("usd", &T::usd),     required("source", &T::source)};
  }
};

OndrelToday ondrel_today_of(const std::string& date);
// The same as JSON.
Json ondrel_today(const std::string& date);
OndrelToday today_from_gain(const Json& doc, const std::string& date);
OndrelToday today_from_stats(const Json& doc, const std::string& date);
void reset_today_cache_for_tests();

}  // namespace ondrel
