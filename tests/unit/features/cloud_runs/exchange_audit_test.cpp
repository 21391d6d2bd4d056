#include "features/cloud_runs/exchange_audit.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::cloud_runs {
namespace {

// The answers as the page receives them.
Json audit_answer(const std::optional<Json>& value, bool success) {
  return write_record(exchange_audit_answer(value, success));
}
Json audit_read() { return write_record(exchange_audit_read()); }

TEST(ExchangeAudit, OfferAndAnswers) {
  EXPECT_FALSE(audit_offered(std::nullopt));
  EXPECT_TRUE(audit_offered(Json::parse(R"({"kinds":["cloud.exchange.audit"]})")));
  // The verb may also be an object under "cloud.exchange". An "audit" listed under plain "cloud"
  // is another command and does not count.
  EXPECT_TRUE(audit_offered(Json::parse(R"({"commands":{"cloud.exchange":[{"verb":"audit","via":[]}]}})")));
  EXPECT_FALSE(audit_offered(Json::parse(R"({"commands":{"cloud":["audit"]}})")));

  const Json audit = Json::parse(R"({"kind":"cloud.exchange.audit","entries":[{"at":"x"}]})");
  // A total that was not printed is null, not a count of the entries.
  EXPECT_EQ(audit_answer(audit, true), Json::parse(R"({"ok":true,"total":null,"entries":[{"at":"x"}]})"));
  EXPECT_EQ(audit_answer(audit, false)["code"], "unreadable");
  EXPECT_EQ(audit_answer(Json::parse(R"({"kind":"cloud.exchange.audit","entries":{}})"), true)["code"], "unreadable");
  // No value at all is "unavailable"; a value that came with a failed exit or a wrong shape is
  // "unreadable".
  EXPECT_EQ(audit_answer(std::nullopt, false)["code"], "unavailable");
  Json policy = audit_answer(Json::parse(R"({"kind":"error","error":{"code":"policy_denied","level":"team"}})"), false);
  EXPECT_EQ(policy["code"], "policy_denied");
  // A policy refusal leaves the sentence empty and passes its details on under "policy".
  EXPECT_EQ(policy["error"], "");
  EXPECT_EQ(policy["policy"]["level"], "team");
}

TEST(ExchangeAudit, ReadThroughTheStandin) {
  testing::StandinWorld w;
  w.scenario({{"cli_commands", Json::object()}});
  EXPECT_EQ(audit_read(), Json({{"ok", false}, {"code", "not_offered"}, {"error", ""}}));
  // The log may be empty, so that is tested before back() is called.
  EXPECT_TRUE(w.log().empty() || !w.log().back().contains("exchange_audit"));
  w.scenario({{"cli_commands", {{"cloud.exchange", {"audit"}}}},
              {"exchange_entries", {{{"at", "2024-05-01T10:00Z"}, {"direction", "out"}, {"outcome", "queued"}}}}});
  forget_ondrel_capabilities();
  Json r = audit_read();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["entries"].size(), 1u);
}

}  // namespace
}  // namespace ondrel::cloud_runs
