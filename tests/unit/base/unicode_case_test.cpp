#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/sandbox.hpp"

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
      {"\u03a3I \u00c9\u03a3", "\u03c3i \u00e9\u03c2"},
      // Final only after a cased letter and before none, marks and
      // apostrophes looked through.
      {"\u03a3", "\u03c3"},
      {"1\u03a3", "1\u03c3"},
      {"\u0391\u03a3'\u0391", "\u03b1\u03c3'\u03b1"},
      {"\u0391\u03a3\u4e2d", "\u03b1\u03c2\u4e2d"},
      {"\u0391\u0301\u03a3.", "\u03b1\u0301\u03c2."},
      {"\u03a3\u03a3", "\u03c3\u03c2"},
      {"AB\xff", "ab\xff"},  // not UTF-8: ASCII letters only, bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
}

// The process runs in the locale's LC_CTYPE until the end of the scope; a
// locale the system lacks is compiled into the sandbox first.
class CtypeLocale {
 public:
  CtypeLocale(testing::Sandbox& box, const std::string& lang) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    const std::string name = lang + ".UTF-8";
    if (std::setlocale(LC_CTYPE, name.c_str())) return;
    const std::string made = box.path(name).string();
    const std::string cmd = "localedef -i " + lang + " -f UTF-8 '" + made + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    box.set_env("LOCPATH", box.root.string());
    std::setlocale(LC_CTYPE, name.c_str());
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool active(const std::string& lang) const {
    return std::string(std::setlocale(LC_CTYPE, nullptr)).starts_with(lang);
  }

 private:
  std::string saved_;
};

TEST(UnicodeLower, TheSameInEveryLocale) {
  struct Case {
    const char* lang;
    std::vector<std::pair<const char*, const char*>> rows;
  } cases[] = {
      {"tr_TR",
       {{"RATE_LIMITED Images", "rate_limited images"}, {"\u0130\uff29", "i\u0307\uff49"}, {"I\u0307", "i\u0307"}}},
      {"lt_LT",
       {{"\u00cc\u00cd\u0128", "\u00ec\u00ed\u0129"},
        {"I\u0301J\u0301\u012e\u0301\uff2a\u0301", "i\u0301j\u0301\u012f\u0301\uff4a\u0301"}}},
  };
  for (const auto& c : cases) {
    testing::Sandbox box;
    CtypeLocale locale(box, c.lang);
    if (!locale.active(c.lang)) GTEST_SKIP() << "no " << c.lang << " locale";
    for (const auto& [in, want] : c.rows) EXPECT_EQ(unicode_lower(in), want) << c.lang << " " << in;
  }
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
