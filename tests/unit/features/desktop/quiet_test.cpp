#include "features/desktop/quiet.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(Quiet, Decisions) {
  const std::vector<std::pair<std::string, uint32_t>> live{{"s1", 100}, {"s2", 200}, {"shell", 300}, {"idle", 400}};
  const std::vector<PsRecord> ps{
      {100, 1, 1000}, {101, 100, 950}, {102, 101, 910},  // launched with s1, the last at exactly +90 s
      {200, 1, 1000}, {201, 200, 500},                   // s2 runs a tool started later
      {300, 1, 800},  {301, 300, 5},                     // the shell runs a program
      {400, 1, 800},
  };
  auto ids = [&](std::vector<QuietItem> items) { return quiet_ids(items, live, ps); };
  EXPECT_EQ(ids({{"s1", {}}, {"s2", {}}, {"unknown", {}}, {"s1", {}}}), (std::vector<std::string>{"s1", "s1"}));
  EXPECT_EQ(ids({{"s1", "shell"}}), std::vector<std::string>{});
  EXPECT_EQ(ids({{"s1", "idle"}, {"s1", "not-in-table"}}), (std::vector<std::string>{"s1", "s1"}));
  EXPECT_EQ(ids({}), std::vector<std::string>{});
  EXPECT_TRUE(quiet_ids({{"s1", {}}}, live, {}).empty());
}
