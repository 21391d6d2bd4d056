#include "features/terminals/keeper/saved_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ondrel::keeper::SavedOutput;

TEST(SavedOutput, KeepsTheLastBytesWhateverTheReadsSizes) {
  // Reads smaller than the limit, across its end many times, one as large
  // as the limit, larger ones, and an empty one.
  const std::vector<std::vector<size_t>> cases = {
      {},      {3},  {10},       {4, 4, 4}, {7, 1, 9, 3, 10, 2},
      {10, 3}, {25}, {3, 25, 4}, {6, 0, 6}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& reads : cases) {
    SavedOutput saved(10);
    std::string all;
    char next = 'a';
    for (size_t n : reads) {
      std::string read;
      for (size_t i = 0; i < n; ++i) read += next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      saved.append(read);
      all += read;
      EXPECT_EQ(saved.bytes(), all.substr(all.size() > 10 ? all.size() - 10 : 0)) << ::testing::PrintToString(reads);
    }
  }
}

TEST(SavedOutput, ReplayDropsTheQuestionsToTheTerminalOnly) {
  using ondrel::keeper::without_terminal_queries;
  const std::string esc = "\x1b";
  // What Claude Code asks at its start, and other questions: all go.
  for (const std::string& q :
       {esc + "[c", esc + "[0c", esc + "[>c", esc + "[>0c", esc + "[=c", esc + "[>0q", esc + "[?u", esc + "[6n",
        esc + "[5n", esc + "[?6n", esc + "[?2026$p", esc + "[14t", esc + "]7501;?\x07", esc + "]11;?" + esc + "\\",
        esc + "]4;1;?\x07", esc + "P+q544e" + esc + "\\", esc + "P$qm" + esc + "\\"})
    EXPECT_EQ(without_terminal_queries("a" + q + "b"), "ab") << ::testing::PrintToString(q);
  // What draws or sets a mode stays, so does a sequence cut at the end.
  for (const std::string& kept :
       {esc + "[2J", esc + "[?2004h", esc + "[?1004h", esc + "[38;5;174m", esc + "[40;1H", esc + "[?25l", esc + "[>1u",
        esc + "[22;0t", esc + "]0;title\x07", esc + "]8;;http://x" + esc + "\\", esc + "[3", esc + "]11;?", esc,
        std::string("plain text")})
    EXPECT_EQ(without_terminal_queries("a" + kept), "a" + kept) << ::testing::PrintToString(kept);
}
