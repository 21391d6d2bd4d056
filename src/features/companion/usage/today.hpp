// The tokens the companion tool kept out of the agents' context on one day,
// from its daily gain document or, failing that, its statistics document;
// the last answer is kept for a minute.
#pragma once

#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// {ok, error, date, input, saved, commands, usd, source}.
Json ondrel_today(const std::string& date);
Json today_from_gain(const Json& doc, const std::string& date);
Json today_from_stats(const Json& doc, const std::string& date);
void reset_today_cache_for_tests();

}  // namespace ondrel
