/*
 * Checks how the figures of one day are read from the companion tool. The daily gain document
 * comes first, the older statistics stand in when there is none, and an error sentence is returned
 * when neither can be had. ondrel_today keeps an answer between calls, so a test has to clear that
 * cache before it changes what the tool says. The last two tests hand documents straight to the
 * two readers and run no program.
 */
#include "features/companion/usage/today.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;

TEST(CompanionToday, GainDocumentStatsFallbackAndCache) {
  StandinWorld w;
  reset_today_cache_for_tests();
  EXPECT_EQ(ondrel_today("2024/05/01")["error"], "bad date");
  w.scenario(Json::parse(R"({"gain":{"kind":"gain.daily","days":[
      {"date":"2024-05-01","input_tokens":5,"tokens_saved":1},
      {"date":"2024-05-02","input_tokens":1000,"tokens_saved":400,"commands":12,"saved_usd":0.5}]}})"));
  auto a = ondrel_today("2024-05-02");
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"error":null,"date":"2024-05-02","input":1000,"saved":400,"commands":12,
                               "usd":"$0.50","source":"gain.daily"})"));
  EXPECT_EQ(ondrel_today("2024-05-02"), a);
  EXPECT_EQ(w.runs({"gain"}).size(), 1u);  // answered from the cache
  // Only the shape of a date is checked, so this one is accepted though there is no such month. It
  // has no entry, which gives an input of zero and no amount.
  auto missing = ondrel_today("2024-13-99");
  EXPECT_EQ(missing["input"], 0);
  EXPECT_TRUE(missing["usd"].is_null());

  reset_today_cache_for_tests();
  w.scenario(Json::parse(
      R"({"no_gain":true,"stats":{"daily":[{"date":"2024-05-02","input_tokens":10,"output_tokens":30,"commands":2}]}})"));
  auto s = ondrel_today("2024-05-02");
  EXPECT_EQ(s["source"], "stats");
  // Saved is input less output and does not go below zero: 10 - 30 would be -20.
  EXPECT_EQ(s["saved"], 0);
  EXPECT_EQ(s["commands"], 2);
  reset_today_cache_for_tests();
  w.scenario({{"no_gain", true}});
  EXPECT_EQ(ondrel_today("2024-05-02")["error"], "Ondrel gave no stats document.");
  reset_today_cache_for_tests();
  w.uninstall();
  forget_ondrel_location();
  EXPECT_EQ(ondrel_today("2024-05-02")["error"], "ondrel is not on the login PATH.");
}

TEST(CompanionToday, DayEdgeCases) {
  StandinWorld w;
  reset_today_cache_for_tests();
  w.scenario(Json::parse(R"({"gain":{"kind":"gain.daily","days":[
      {"date":"2026-03-07","input_tokens":10,"tokens_saved":1,"saved_usd":"0.5"},
      {"date":"2026-03-07","input_tokens":20,"tokens_saved":-2,"commands":1.5,"saved_usd":-0.25},
      {"date":"2026-03-06","input_tokens":30,"saved_usd":0.5}]}})"));
  for (const char* bad : {"2026-3-7", "20260307", "2026/03/07", "2026-03-07 "})
    EXPECT_EQ(ondrel_today(bad)["error"], "bad date") << bad;
  EXPECT_TRUE(w.runs({"gain"}).empty());
  // The later entry of the day counts; only whole numbers and numbers are read.
  EXPECT_EQ(ondrel_today("2026-03-07"), Json::parse(R"({"ok":true,"error":null,"date":"2026-03-07","input":20,
      "saved":null,"commands":null,"usd":"$-0.25","source":"gain.daily"})"));
  EXPECT_EQ(ondrel_today("2026-03-06")["usd"], "$0.50");
  // The other date replaced the cached answer, so the first date reads again.
  ondrel_today("2026-03-07");
  EXPECT_EQ(w.runs({"gain"}).size(), 3u);
}

TEST(CompanionToday, DailyDocumentKeepsWideNumbersWhole) {
  // A double cannot hold 1e300 exactly, so the text carries every digit of the nearest value and
  // two decimals.
  const std::string huge =
      "$1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
      "8328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349707999450811"
      "19038967640880074652742780142494579258788820056842838115669472196386865459400540160.00";
  struct Case {
    const char* entry;
    Json commands, usd;
  };
  // Counts run up to the largest unsigned 64-bit number, past the signed limit of
  // 9223372036854775807; -1 gives null. An amount in quotes is not a number, so it is null too.
  for (const auto& c : {
           Case{R"({"commands":9223372036854775807,"saved_usd":0.5})", INT64_MAX, "$0.50"},
           Case{R"({"commands":9223372036854775808,"saved_usd":-0.25})", uint64_t{1} << 63, "$-0.25"},
           Case{R"({"commands":18446744073709551615,"saved_usd":1e300})", UINT64_MAX, huge},
           Case{R"({"commands":-1,"saved_usd":"0.5"})", nullptr, nullptr},
       }) {
    Json day = Json::parse(c.entry);
    day["date"] = "2026-03-07";
    Json got = write_record(today_from_gain(Json{{"days", Json::array({day})}}, "2026-03-07"));
    EXPECT_EQ(got["commands"], c.commands) << c.entry;
    EXPECT_EQ(got["usd"], c.usd) << c.entry;
  }
}

TEST(CompanionToday, OlderStatisticsKeepEveryWholeNumber) {
  struct Case {
    const char* entry;
    Json saved, commands;
  };
  // Saved follows input less output: 100 - (-40) is 140, and 100 - 140 stops at 0. An output that
  // is not a whole number, 1.5 or "7", counts as 0, so 100 stays 100. Unlike in the gain document,
  // a negative command count is kept; a fraction or a missing count gives null.
  for (const auto& c : {
           Case{R"({"input_tokens":100,"output_tokens":-40,"commands":-3})", 140, -3},
           Case{R"({"input_tokens":100,"output_tokens":140,"commands":0})", 0, 0},
           Case{R"({"input_tokens":1,"output_tokens":0,"commands":18446744073709551615})", 1, UINT64_MAX},
           Case{R"({"input_tokens":100,"output_tokens":1.5,"commands":2.5})", 100, nullptr},
           Case{R"({"input_tokens":-5,"output_tokens":"7"})", 0, nullptr},
       }) {
    Json day = Json::parse(c.entry);
    day["date"] = "2026-03-07";
    OndrelToday a = today_from_stats(Json{{"daily", Json::array({day})}}, "2026-03-07");
    Json got = write_record(a);
    EXPECT_EQ(got["saved"], c.saved) << c.entry;
    EXPECT_EQ(got["commands"], c.commands) << c.entry;
  }
}

}  // namespace
}  // namespace ondrel
