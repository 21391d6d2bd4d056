// The tokens the companion tool kept out of the agents' context on one day,
// from its daily gain document or, failing that, its statistics document;
// the last answer is kept for a minute.
#pragma once

#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// The day's counts and which document gave them ("gain.daily" or "stats");
// a count the document does not hold is none.
struct OndrelToday {
  bool ok = false;
  std::optional<std::string> error;
  std::string date;
  std::optional<uint64_t> input;
  std::optional<uint64_t> saved;
  std::optional<int64_t> commands;  // the older statistics may give a negative count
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
