#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

namespace ondrel::text {
namespace {

TEST(UnicodeLower, FullMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÄÖÜ Éclair", "äöü éclair"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},  // a capital sigma that ends a word becomes "ς"
      {"\u212a", "k"},               // the Kelvin sign lower-cases to an ASCII letter
      {"\u0130", "i\u0307"},         // one character becomes two
      {"AB\xff", "ab\xff"},          // not UTF-8: ASCII letters only, bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ondrel::text
