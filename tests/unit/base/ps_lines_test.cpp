/*
 * Feeds single lines of ps output to two parsers, which return the leading numbers or nullopt when
 * a field is missing, malformed or too large. Words after the needed fields are ignored.
 */
#include "base/ps_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace {

TEST(PsLines, ProcessAgeLines) {
  struct Case {
    std::string line;
    std::optional<ProcessAge> want;
  };
  // Ages become seconds: 2-03:04:05 is 172800 + 10800 + 240 + 5 = 183845. Two fields after a day
  // count are minutes and seconds, so 1-05:09 is 86400 + 309 = 86709. Seconds may pass 59, as 0:75
  // shows.
  const Case cases[] = {
      {"   1234    1    01:02:03", ProcessAge{1234, 1, 3723}},
      {"7 1 2-03:04:05", ProcessAge{7, 1, 183845}},
      {"7 1 05:09 more words", ProcessAge{7, 1, 309}},
      {"7 1 1-05:09", ProcessAge{7, 1, 86709}},
      {"7 1 0:75", ProcessAge{7, 1, 75}},
      {"+77 1 00:01", ProcessAge{77, 1, 1}},
      {"\t7\u00a0 1\r 1-+05:09\r", ProcessAge{7, 1, 86709}},
      {"7 1 5", std::nullopt},
      {"7 1 1:2:3:4", std::nullopt},
      {"7 1 -05:09", std::nullopt},
      {"7 1 05:", std::nullopt},
      {"7 1 1:-2", std::nullopt},
      {"4294967296 1 00:01", std::nullopt},
      {"7 1", std::nullopt},
      {"PID PPID ELAPSED", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_age_line(c.line), c.want) << c.line;
}

TEST(PsLines, NumberPairLines) {
  using Pair = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(parse_number_pair_line("  12   1"), (Pair{12, 1}));
  EXPECT_EQ(parse_number_pair_line("12 1 bash -l"), (Pair{12, 1}));
  EXPECT_EQ(parse_number_pair_line("12\t1\r"), (Pair{12, 1}));
  // 4294967296 is one more than uint32_t holds; it is refused, not wrapped to 0.
  for (const char* bad : {"12", "12 -1", "", "pid ppid", "12 4294967296"})
    EXPECT_EQ(parse_number_pair_line(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ondrel
