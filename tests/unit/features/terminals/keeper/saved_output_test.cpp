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
