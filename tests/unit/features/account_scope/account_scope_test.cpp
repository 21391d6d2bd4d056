/*
 * Checks how the process notices that another account is connected and keeps answers of different
 * accounts apart. A status answer goes to `note_connected_account` with the generation it was read
 * under; a change moves the generation on and runs the drop hooks, and `scoped_read` compares
 * generations to see whether a read was overtaken. The account record, the generation and the
 * hooks are process-wide: tests reset the scope before they use it, but a reset leaves registered
 * hooks in place.
 */
#include "features/account_scope/account_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace ondrel {
namespace {

std::atomic<int> g_drops{0};
std::atomic<uint64_t> g_ended{0};
// A hook is given the generation that has ended, not the new one.
void count_drop(uint64_t ended) {
  g_drops++;
  g_ended = ended;
}

Json connected(const std::string& account) { return Json{{"ok", true}, {"connected", true}, {"account", account}}; }
Json signed_out() { return Json{{"ok", true}, {"connected", false}, {"available", true}}; }

// Feeds `first` then `second` as fresh status answers; answers whether the
// second one moved the generation.
bool changes(const Json& first, const Json& second) {
  reset_account_scope_for_tests();
  auto [ok1, g1] = note_connected_account(first, account_generation());
  EXPECT_TRUE(ok1);
  // The second answer is passed with the generation the first one returned; under an older one it
  // would be ignored as stale and could not show a change.
  auto [ok2, g2] = note_connected_account(second, g1);
  EXPECT_TRUE(ok2);
  return g2 != g1;
}

TEST(AccountScope, PiecesOfAnAccountText) {
  // An empty value is kept, while a piece with an empty key or without `=` is dropped. A text with
  // no `=` at all is one piece under the empty key.
  EXPECT_EQ(account_pieces("k=;=v;junk;o=42"), (std::vector<AccountPiece>{{"k", ""}, {"o", "42"}}));
  EXPECT_EQ(account_pieces("a=b=c"), (std::vector<AccountPiece>{{"a", "b=c"}}));
  EXPECT_EQ(account_pieces("abc"), (std::vector<AccountPiece>{{"", "abc"}}));
}

TEST(AccountScope, ComparesByPiecesAndMergesCompatibleRecords) {
  struct Case {
    Json first, second;
    bool change;
  };
  const Case cases[] = {
      {connected("i=7;o=42"), connected("o=42;u=9"), false},
      {connected("i=7;o=42"), connected("o=43"), true},
      {connected("i=7"), connected("u=9"), true},
      {connected("abc"), connected("abc"), false},
      {connected("abc"), connected("abd"), true},
      {connected("abc"), connected("x=1"), true},
      {signed_out(), signed_out(), false},
      {signed_out(), connected("o=1"), true},
      {connected("o=1"), signed_out(), true},
      {connected("o=1"), Json{{"ok", true}, {"connected", false}, {"available", false}}, false},
      {connected("o=1"), Json{{"ok", false}, {"connected", true}, {"account", "o=2"}}, false},
      {connected("o=1"), Json{{"ok", true}, {"connected", true}}, false},
      {connected("o=1"), Json{{"ok", "true"}, {"connected", true}, {"account", "o=2"}}, false},
  };
  // Keys that both sides have decide: `i=7;o=42` and `o=42;u=9` agree on `o` and are one account,
  // while `i=7` and `u=9` share nothing and count as a change. An answer that failed, is
  // unavailable or lacks its account changes nothing.
  for (const auto& c : cases)
    EXPECT_EQ(changes(c.first, c.second), c.change) << c.first.dump() << " then " << c.second.dump();

  EXPECT_EQ(same_account_merged("i=7;o=42", "o=42;u=9"), "i=7;o=42;u=9");
  EXPECT_EQ(same_account_merged("abc", "abc"), "abc");
  // The merged record decides the next comparison: u=9 was learned.
  reset_account_scope_for_tests();
  uint64_t g = account_generation();
  g = note_connected_account(connected("i=7;o=42"), g).second;
  g = note_connected_account(connected("o=42;u=9"), g).second;
  // `i` agrees, but `u` is 10 against the 9 learned in the step before. Had the merge not kept
  // `u=9`, this would pass as the same account.
  EXPECT_NE(note_connected_account(connected("i=7;u=10"), g).second, g);
}

TEST(AccountScope, ChangeRunsDropHooksWithTheEndedGenerationAndStaleAnswersAreIgnored) {
  on_account_change(AccountCache::docs, &count_drop);
  on_account_change(AccountCache::docs, &count_drop);  // once only
  reset_account_scope_for_tests();
  // Set to zero after the reset, so that what is counted comes from the notes below.
  g_drops = 0;
  const uint64_t g0 = account_generation();
  EXPECT_EQ(note_connected_account(connected("o=1"), g0), std::make_pair(true, g0));  // first: records only
  EXPECT_EQ(g_drops, 0);
  // An answer read under an older generation cannot change the record.
  EXPECT_FALSE(note_connected_account(connected("o=2"), g0 - 1).first);
  EXPECT_EQ(account_generation(), g0);
  auto [ok, g1] = note_connected_account(connected("o=2"), g0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(g1, g0 + 1);
  EXPECT_EQ(g_drops, 1);
  EXPECT_EQ(g_ended, g0);
}

std::vector<std::string> g_order;
void drop_status(uint64_t) { g_order.push_back("status"); }
void drop_members(uint64_t) { g_order.push_back("members"); }
void drop_gateway(uint64_t) { g_order.push_back("gateway"); }
void drop_gateway_file(uint64_t) { g_order.push_back("gateway file"); }
void drop_relations(uint64_t) { g_order.push_back("relations"); }

TEST(AccountScope, DropHooksRunInTheCachesOrderNotTheOrderRegistered) {
  // The order here is scrambled on purpose of the check: the hooks must run by cache. The two
  // under `gateway_state` keep the order in which they were registered.
  on_account_change(AccountCache::relations, &drop_relations);
  on_account_change(AccountCache::gateway_state, &drop_gateway);
  on_account_change(AccountCache::members, &drop_members);
  on_account_change(AccountCache::gateway_state, &drop_gateway_file);
  on_account_change(AccountCache::cloud_status, &drop_status);
  reset_account_scope_for_tests();
  uint64_t g = note_connected_account(connected("o=1"), account_generation()).second;
  // The first note just fills the empty record; clearing here leaves the calls made by the change
  // to `o=2`.
  g_order.clear();
  note_connected_account(connected("o=2"), g);
  EXPECT_EQ(g_order, (std::vector<std::string>{"status", "members", "gateway", "gateway file", "relations"}));
}

TEST(AccountScope, ScopedReadRetriesOnceThenAnswersAccountChanged) {
  reset_account_scope_for_tests();
  const Json empty{{"nodes", Json::array()}, {"edges", Json::array()}};
  int runs = 0;
  auto steady = scoped_read([&] { return Json{{"ok", true}, {"n", ++runs}}; }, empty);
  EXPECT_EQ(steady.answer["n"], 1);
  EXPECT_EQ(steady.generation, account_generation());

  runs = 0;
  auto once = scoped_read(
      [&] {
        // The generation moves during the first run alone, so that answer is thrown away and the
        // second run, with `n` 2, is kept.
        if (++runs == 1) reset_account_scope_for_tests();
        return Json{{"n", runs}};
      },
      empty);
  EXPECT_EQ(once.answer["n"], 2);
  EXPECT_TRUE(once.generation.has_value());

  auto twice = scoped_read(
      [&] {
        reset_account_scope_for_tests();
        return Json{{"nodes", Json::array({1})}};
      },
      empty);
  // Both runs were overtaken. No generation comes back, and the answer is built from `empty`, so
  // the node read under a passing account does not leak out.
  EXPECT_FALSE(twice.generation.has_value());
  EXPECT_EQ(twice.answer.dump(), R"({"ok":false,"available":false,"code":"account_changed","nodes":[],"edges":[]})");
  // A member named like the first three replaces it in place.
  EXPECT_EQ(account_changed_answer(Json{{"code", "x"}, {"tasks", Json::array()}}).dump(),
            R"({"ok":false,"available":false,"code":"x","tasks":[]})");
}

}  // namespace
}  // namespace ondrel
