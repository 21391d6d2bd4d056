/*
 * Compares the exact JSON text that record_text gives for a QueenRegistration, one table row per
 * shape of the record. An empty optional is written as null and not left out, so a row shows all
 * five keys in one fixed order.
 */
#include "records/queen_registration.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(QueenRegistrationRecord, WritesEveryKey) {
  // 18446744073709551615 is the largest unsigned 64-bit value; retry_s would lose it in a signed
  // or floating point type.
  struct {
    QueenRegistration record;
    const char* want;
  } cases[] = {
      {{"s1", std::nullopt, RegistrationState::failed, std::nullopt, std::nullopt},
       R"({"session_id":"s1","host":null,"state":"failed","why":null,"retry_s":null})"},
      {{"s1", "box", RegistrationState::failed, "refused", 18446744073709551615ull},
       R"({"session_id":"s1","host":"box","state":"failed","why":"refused","retry_s":18446744073709551615})"},
      {{"s2", "box", RegistrationState::registered, std::nullopt, 0},
       R"({"session_id":"s2","host":"box","state":"registered","why":null,"retry_s":0})"},
      {{"s3", std::nullopt, RegistrationState::unsupported, std::nullopt, std::nullopt},
       R"({"session_id":"s3","host":null,"state":"unsupported","why":null,"retry_s":null})"},
      {{"s4", std::nullopt, RegistrationState::removing, std::nullopt, std::nullopt},
       R"({"session_id":"s4","host":null,"state":"removing","why":null,"retry_s":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(c.record), c.want);
}

}  // namespace
}  // namespace ondrel
