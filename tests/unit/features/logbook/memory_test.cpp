/*
 * Tests the memory view, which sorts the facts of a knowledge listing into episodes, procedures
 * and gotchas and passes on the listing's ok and reason. The first tests feed the sorting function
 * a listing directly or name a folder that does not exist. The later ones go through the whole
 * path, from a scenario's seeded store or daemon route, through the listing and its cache, to the
 * view. That cache outlives a single test, so it is cleared before and after use.
 */
#include "features/logbook/memory.hpp"

#include <gtest/gtest.h>

namespace ondrel::logbook {
namespace {

TEST(LogbookMemory, SortsFactsIntoThreeGroups) {
  // Only the first, third and fourth facts have a group. Categories are matched exactly, so
  // "Episode" with a capital is left out, as is the fact with no category.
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

  // A failed listing keeps its reason, and facts that are not an array give three empty groups
  // instead of an error.
  Json failed = memory_from_listing({{"ok", false}, {"reason", "folder not found"}, {"facts", "nope"}});
  EXPECT_EQ(failed, (Json{{"ok", false},
                          {"reason", "folder not found"},
                          {"episodes", Json::array()},
                          {"procedures", Json::array()},
                          {"gotchas", Json::array()}}));
  // A listing without ok is answered with null, not with a made-up true or false.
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

#include "features/cloud/account_scope.hpp"
#include "features/knowledge/knowledge_list.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::logbook {
namespace {

namespace fs = std::filesystem;

// Joins text and time, so one comparison covers the content, the time and the order. A missing
// field shows up as "?".
std::vector<std::string> texts(const Json& group) {
  std::vector<std::string> out;
  for (const auto& f : group) out.push_back(f.value("text", "?") + "@" + f.value("updated", "?"));
  return out;
}

// The memory is the knowledge listing's answer sorted: facts in the
// export's shape come out as the listing's views (text, updated), newest
// first, without expired facts or automatic capture notes; a store with
// nothing in it is no failure.
TEST(LogbookMemory, ReadsTheKnowledgeListingOfTheFolder) {
  struct Case {
    const char* name;
    Json seed;        // the stand-in's store for the folder; null: none
    Json route_body;  // the daemon's answer; null: no daemon route
    Json ok;
    Json reason;
    std::vector<std::string> episodes, gotchas;
  };
  // The older episode comes first here, so newest first cannot come about by chance. The lock fact
  // has only created_at, which must then serve as its updated time; stale has expired, and auto:x
  // is a capture note.
  const Json facts = Json::array(
      {{{"key", "episode-2026-01-01"},
        {"category", "episode"},
        {"value", "Old day"},
        {"changed_at", "2026-01-01T10:00:00Z"}},
       {{"key", "episode-2026-01-03"},
        {"category", "episode"},
        {"value", "New day"},
        {"changed_at", "2026-01-03T10:00:00Z"}},
       {{"key", "lock"}, {"category", "gotcha"}, {"value", "Mind the lock"}, {"created_at", "2026-01-02T00:00:00Z"}},
       {{"key", "stale"}, {"category", "gotcha"}, {"value", "Gone"}, {"valid_until", "2020-01-01"}},
       {{"key", "auto:x"}, {"category", "gotcha"}, {"value", "Captured"}}});
  // In the last case the store holds facts but the daemon answers no_project. Empty groups show
  // that the daemon's answer was taken and the seeded facts were not used instead.
  const std::vector<Case> cases = {
      {"export shape",
       facts,
       nullptr,
       true,
       nullptr,
       {"New day@2026-01-03T10:00:00Z", "Old day@2026-01-01T10:00:00Z"},
       {"Mind the lock@2026-01-02T00:00:00Z"}},
      {"nothing stored", nullptr, nullptr, true, knowledge::kNothingYet, {}, {}},
      {"daemon: no project",
       facts,
       {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "no_project"}}}},
       true,
       knowledge::kNothingYet,
       {},
       {}},
  };
  for (const auto& c : cases) {
    testing::StandinWorld world;
    // These hold state for the whole process; without the resets a case could be answered from the
    // one before it.
    knowledge::clear_knowledge_cache();
    reset_account_scope_for_tests();
    forget_service_handle();
    // The seed is looked up by folder path, so the path is resolved first: a temporary folder
    // reached through a link would otherwise have two spellings.
    const std::string folder = fs::canonical(world.mkdir("queen")).string();
    Json sc = Json::object();
    if (!c.seed.is_null()) sc["knowledge_seed"][folder] = c.seed;
    if (!c.route_body.is_null()) {
      sc["routes"] = Json::array({{{"kind", "knowledge.list"},
                                   {"method", "GET"},
                                   {"path", "/v1/local/knowledge"},
                                   {"params", {"project_root", "limit"}}}});
      sc["route_bodies"] = {{"knowledge.list", {{"status", 200}, {"body", json::dump(c.route_body)}}}};
    }
    world.scenario(sc);
    // Only the daemon case connects; the others have no route to offer.
    if (!c.route_body.is_null()) {
      ASSERT_TRUE(connect_service(true)) << c.name;
    }
    Json m = logbook_memory_view(folder, true);
    EXPECT_EQ(m["ok"], c.ok) << c.name << m.dump();
    EXPECT_EQ(m["reason"], c.reason) << c.name;
    EXPECT_EQ(texts(m["episodes"]), c.episodes) << c.name;
    EXPECT_EQ(texts(m["gotchas"]), c.gotchas) << c.name;
    EXPECT_TRUE(m["procedures"].empty()) << c.name;
    knowledge::clear_knowledge_cache();
  }
}

TEST(LogbookMemory, ReadsThroughTheListingsCacheAndPassesAFailureOn) {
  testing::StandinWorld world;
  knowledge::clear_knowledge_cache();
  reset_account_scope_for_tests();
  const std::string folder = fs::canonical(world.mkdir("queen")).string();
  const Json lesson = {{"key", "g1"}, {"category", "gotcha"}, {"value", "Mind the lock"}};
  Json sc = Json::object();
  sc["knowledge_seed"][folder] = Json::array({lesson});
  world.scenario(sc);
  Json m = logbook_memory_view(folder, true);
  EXPECT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["gotchas"][0]["text"], "Mind the lock");
  // Counted after the forced read and compared again below. The unforced read must add no export
  // run, whatever number the first one took.
  const size_t runs = world.runs({"knowledge", "export"}).size();
  EXPECT_GE(runs, 1u);
  // Without force the listing's kept answer for the folder serves.
  logbook_memory_view(folder, false);
  EXPECT_EQ(world.runs({"knowledge", "export"}).size(), runs);

  world.scenario({{"knowledge_export_fail", "knowledge store locked"}});
  // Forced on purpose: an unforced read could return the kept answer and hide the failure.
  Json failed = logbook_memory_view(folder, true);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "error: knowledge store locked");
  EXPECT_TRUE(failed["episodes"].empty());
  knowledge::clear_knowledge_cache();
}

}  // namespace
}  // namespace ondrel::logbook
