#include "features/logbook/memory.hpp"

#include <gtest/gtest.h>

namespace ondrel::logbook {
namespace {

TEST(LogbookMemory, SortsFactsIntoThreeGroups) {
  Json listing = {{"ok", true},
                  {"reason", nullptr},
                  {"facts",
                   {{{"key", "episode-2026-03-14"}, {"category", "episode"}, {"text", "Done"}},
                    {{"key", "x"}, {"category", "Episode"}},
                    {{"key", "p"}, {"category", "procedure"}, {"updated", "2026-03-01"}},
                    {{"key", "g"}, {"category", "gotcha"}},
                    {{"key", "none"}}}}};
  Json m = memory_from_listing(listing);
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reason", "episodes", "procedures", "gotchas"}));
  ASSERT_EQ(m["episodes"].size(), 1u);
  EXPECT_EQ(m["episodes"][0]["key"], "episode-2026-03-14");
  EXPECT_EQ(m["procedures"][0]["updated"], "2026-03-01");
  EXPECT_EQ(m["gotchas"].size(), 1u);

  Json failed = memory_from_listing({{"ok", false}, {"reason", "folder not found"}, {"facts", "nope"}});
  EXPECT_EQ(failed, (Json{{"ok", false},
                          {"reason", "folder not found"},
                          {"episodes", Json::array()},
                          {"procedures", Json::array()},
                          {"gotchas", Json::array()}}));
  EXPECT_EQ(memory_from_listing(Json::object())["ok"], nullptr);
}

TEST(LogbookMemory, AMissingFolderIsNotFound) {
  Json m = logbook_memory_view("/nonexistent/queen-folder", true);
  EXPECT_EQ(m["ok"], false);
  EXPECT_EQ(m["reason"], "folder not found");
  EXPECT_TRUE(m["episodes"].empty());
}

}  // namespace
}  // namespace ondrel::logbook

#include "support/companion_test_support.hpp"

namespace ondrel::logbook {
namespace {

TEST(LogbookMemory, ReadsTheCompanionsFactsAndCachesThem) {
  testing::StandinWorld world;
  world.scenario({{"knowledge_facts",
                   {{{"key", "episode-2026-03-14"}, {"category", "episode"}, {"text", "Shipped"}},
                    {{"key", "g1"}, {"category", "gotcha"}, {"text", "Mind the lock"}}}}});
  const std::string folder = world.mkdir("queen").string();
  Json m = logbook_memory_view(folder, true);
  EXPECT_EQ(m["ok"], true) << m.dump();
  ASSERT_EQ(m["episodes"].size(), 1u);
  EXPECT_EQ(m["gotchas"][0]["text"], "Mind the lock");
  const size_t runs = world.runs({"knowledge", "export"}).size();
  EXPECT_GE(runs, 1u);
  // Within five minutes the same folder is answered from the cache.
  logbook_memory_view(folder, false);
  EXPECT_EQ(world.runs({"knowledge", "export"}).size(), runs);

  world.scenario({{"knowledge_export_fail", "knowledge store locked"}});
  Json failed = logbook_memory_view(folder, true);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "knowledge store locked");
  EXPECT_TRUE(failed["episodes"].empty());
}

}  // namespace
}  // namespace ondrel::logbook
