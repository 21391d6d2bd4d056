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

TEST(UnicodeUpperFirst, FullMappingWithoutTheLocale) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"team", "Team"},
      {"\u00dfe", "SSe"},  // one character becomes two
      {"\ufb01x", "FIx"},
      {"\u0149a", "\u02bcNa"},
      {"ivan", "Ivan"},
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"\xff"
       "x",
       "\xff"
       "x"},  // not UTF-8: kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper_first(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ondrel::text
