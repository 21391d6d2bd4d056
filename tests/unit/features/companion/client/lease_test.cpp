#include "features/companion/client/lease.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(LeaseRefresh, AnswersOfTheTool) {
  struct Case {
    std::optional<JsonAnswer> answer;
    std::string want;  // empty: renewed
  } cases[] = {
      {JsonAnswer{true, Json{{"ok", true}, {"lease_expires_at", "2027-01-27T00:00:00Z"}}}, ""},
      {std::nullopt, kLeaseNotRenewed},
      {JsonAnswer{true, Json::array()}, kLeaseNotRenewed},
      {JsonAnswer{true, Json{{"ok", false}}}, kLeaseNotRenewed},
      {JsonAnswer{false, Json{{"ok", true}}}, kLeaseNotRenewed},
      {JsonAnswer{false, Json{{"error", {{"code", "unauthorized"}, {"message", "Not signed in."}}}}}, "Not signed in."},
  };
  for (const auto& c : cases) {
    auto got = read_lease_refresh(c.answer);
    EXPECT_EQ(got ? "" : got.error().sentence, c.want) << (c.answer ? c.answer->value.dump() : "none");
  }
}

}  // namespace
}  // namespace ondrel
