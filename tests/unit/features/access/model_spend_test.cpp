/*
 * Checks how the spend tool's running total turns into amounts per day, and how amounts and
 * signatures are written as JSON. The tool's text is read strictly, then its total is set against
 * spend-days.json in the data folder. That file keeps the first total seen on each date, while the
 * answer lists differences between totals, so the calls in the history test depend on their order.
 */
#include "features/access/model_spend.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "features/access/savings_signature.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

std::string days_of(const Json& answer) {
  std::string out;
  for (const auto& d : answer["days"]) out += d["date"].get<std::string>() + "=" + json::dump(d["usd"]) + " ";
  return out;
}

TEST(ModelSpend, DateShape) {
  // The shape alone counts, not the calendar: month 13 and day 45 pass.
  for (auto ok : {"2026-01-05", "2026-13-45"}) EXPECT_TRUE(is_spend_date(ok)) << ok;
  for (auto bad : {"2026-1-05", "2026/01/05", "2026-01-0x", "", "2026-01-055"}) EXPECT_FALSE(is_spend_date(bad)) << bad;
}

TEST(ModelSpend, ReadsTheToolsAnswer) {
  // Blanks around the text, the missing requests of a and the extra member of c are all accepted.
  auto out = read_spend_answer(
      R"( {"available":true,"total_usd":7,"per_model":[{"model":"a","cost_usd":2.5},{"model":"b","requests":3,"cost_usd":5},{"model":"c","cost_usd":2.5,"extra":1}]} )");
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> order;
  for (const auto& m : out->per_model) order.push_back(m.model);
  // Highest cost first: b with 5 moves ahead of a, and a stays before c at an equal 2.5.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));

  // Arrays are read by position: the 2 after the name is requests, the closing true is
  // pricing_estimated.
  auto arrays = read_spend_answer(R"([true, 1, [["m", 2, 1.5, 0.5, true]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->per_model[0].requests, 2u);
  EXPECT_TRUE(arrays->per_model[0].pricing_estimated);

  for (auto bad : {"Spend report\n{}", R"({"total_usd":1,"total_usd":2})", R"({"per_model":[{"model":1}]})",
                   R"({"per_model":[{"model":"m","requests":-1}]})", R"({"per_model":[{"model":"m","requests":1.5}]})",
                   R"({"total_usd":null})", "{} {}"})
    EXPECT_FALSE(read_spend_answer(bad)) << bad;
}

TEST(ModelSpend, DailyHistory) {
  Sandbox box;
  const auto dir = box.mkdir("data");
  auto tool = [](double total) {
    return std::optional<std::string>("{\"available\":true,\"total_usd\":" + json::dump(Json(total)) + "}");
  };

  // Nothing measured: the history is neither read nor written.
  box.write("data/spend-days.json", R"({"2026-03-01":10})");
  auto none = costs_from_output(dir, "2026-03-02", std::string("{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::dump(*none), R"({"available":false,"total_usd":0.0,"per_model":[],"days":[]})");
  EXPECT_EQ(box.read("data/spend-days.json"), R"({"2026-03-01":10})");

  auto first = costs_from_output(dir, "2026-03-02", tool(12.5));
  ASSERT_TRUE(first) << first.error();
  // The first date used 12.5 - 10 = 2.5. Today starts at 12.5 and has used nothing yet.
  EXPECT_EQ(days_of(*first), "2026-03-01=2.5 2026-03-02=0.0 ");
  EXPECT_EQ(box.read("data/spend-days.json"), R"({"2026-03-01":10.0,"2026-03-02":12.5})");

  auto later = costs_from_output(dir, "2026-03-02", tool(14));
  // Today has used 14 - 12.5 = 1.5. The file keeps 12.5, because storing 14 would lose that 1.5 on
  // the next read.
  EXPECT_EQ(days_of(*later), "2026-03-01=2.5 2026-03-02=1.5 ");
  EXPECT_EQ(box.read("data/spend-days.json"), R"({"2026-03-01":10.0,"2026-03-02":12.5})");

  // A total of 3 is below today's start of 12.5, so the tool has begun counting anew. The new
  // total is taken as today's amount instead of a difference of -9.5.
  auto reset = costs_from_output(dir, "2026-03-02", tool(3));
  EXPECT_EQ(days_of(*reset), "2026-03-01=2.5 2026-03-02=3.0 ");

  EXPECT_EQ(costs_from_output(dir, "2026-03-02", std::nullopt).error(), kSpendNoAnswer);
  EXPECT_FALSE(costs_from_output(dir, "2026-03-02", std::string("banner\n{}")));

  // A damaged history counts as empty and is replaced.
  for (const auto* damaged : {R"({"2026-03-01":"ten"})", R"({"2026-03-01":10,"x":11})", "[1]"}) {
    // One bad entry discards the whole file, even the sound date beside it in the second text.
    box.write("data/spend-days.json", damaged);
    auto fresh = costs_from_output(dir, "2026-03-04", tool(5));
    EXPECT_EQ(days_of(*fresh), "2026-03-04=0.0 ") << damaged;
    EXPECT_EQ(box.read("data/spend-days.json"), R"({"2026-03-04":5.0})") << damaged;
  }
}

TEST(ModelSpend, KeepsSixtyDates) {
  SpendHistory h;
  for (int d = 1; d <= 60; ++d) {
    char date[11];
    // Months of 28 days keep the sixty dates valid and distinct: 28 gives 2026-01-28, 29 gives
    // 2026-02-01 and 60 gives 2026-03-04. The 11 bytes hold ten characters and the closing zero.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + (d - 1) / 28, 1 + (d - 1) % 28);
    h[date] = d;
  }
  // The new date is the sixty-first, so the oldest, 2026-01-01, has to go. Dates of this shape
  // sort by time when sorted as text.
  auto days = advance_spend_history(h, "2026-12-31", 100);
  EXPECT_EQ(days.size(), 60u);
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.begin()->first, "2026-01-02");
  EXPECT_EQ(days.back().date, "2026-12-31");
}

TEST(ModelSpend, NonFiniteAmountsAreNull) {
  SpendOut out;
  out.available = true;
  // JSON can express neither infinity nor NaN, so both become null, while the finite 0 is written
  // as 0.0.
  out.total_usd = std::numeric_limits<double>::infinity();
  out.per_model.push_back({"m", 1, std::numeric_limits<double>::quiet_NaN(), 0, false});
  EXPECT_EQ(
      json::dump(spend_out_json(out)),
      R"({"available":true,"total_usd":null,"per_model":[{"model":"m","requests":1,"cost_usd":null,"measured_cost_usd":0.0,"pricing_estimated":false}],"days":[]})");
}

TEST(SavingsSignature, Members) {
  JsonMembers none;
  write_usd_member(none, std::numeric_limits<double>::infinity());
  write_signature_member(none, std::nullopt);
  write_verified_member(none, std::nullopt);
  EXPECT_EQ(none.text, R"("usd":null,"signature":null,"verified":null)");

  JsonMembers full;
  full.text = R"("ok":true)";
  // Must be false once text holds a member, since it tells the next writer to put a comma first.
  full.first = false;
  write_usd_member(full, 12.5);
  write_signature_member(full, SignatureBlock{"ed25519", "k1", "pk\"", "sig"});
  write_verified_member(full, SignatureCheck{false, std::nullopt});
  EXPECT_EQ(
      full.text,
      R"("ok":true,"usd":12.5,"signature":{"alg":"ed25519","key_id":"k1","public_key":"pk\"","value":"sig"},"verified":{"valid":false,"reason":null})");
  JsonMembers why;
  write_verified_member(why, SignatureCheck{false, "digest differs"});
  EXPECT_EQ(why.text, R"("verified":{"valid":false,"reason":"digest differs"})");
  // The members come without braces. Parsing them inside a pair shows that the commas and the
  // escaped quote in the public key are right.
  EXPECT_TRUE(json::parse("{" + full.text + "}"));
}

}  // namespace
}  // namespace ondrel::testing
