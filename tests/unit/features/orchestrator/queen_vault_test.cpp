#include "features/orchestrator/queen_vault.hpp"

#include <gtest/gtest.h>

#include "features/orchestrator/savings.hpp"
#include "support/companion_test_support.hpp"

using namespace ondrel;
using ondrel::testing::read_text;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

TEST(QueenVault, LinkAndIdentityBesideTheStatus) {
  Sandbox sb;
  const auto folder = sb.mkdir("queen");
  const Json status = Json::parse(R"({"ok":true,"connected":false,"workspace":"acme","extra":1})");
  // Members the view does not know, such as extra, are dropped, and known ones that the status
  // lacks become null. Comparing the whole dump also fixes their order.
  Json v = queen_vault_state_of(folder, status);
  EXPECT_EQ(v.dump(), R"({"ok":true,"error":null,"connected":false,"workspace":"acme","plan":null,)"
                      R"("last_contact":null,"project":null,"capture":null,"linked":null,"identity":false,"folder":")" +
                          folder.string() + R"("})");
  // A vault that is a string wins. Otherwise the repo's ns and name are joined, and both are
  // needed. A file that does not parse counts as no link.
  struct Case {
    const char* link;
    Json linked;
  } cases[] = {
      {R"({"vault":42,"repo":{"ns":"acme","name":"queen"}})", "acme/queen"},
      {R"({"vault":"team/queen","repo":{"ns":"acme","name":"queen"}})", "team/queen"},
      {R"({"repo":{"ns":"acme"}})", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    write_text(folder / ".ondrel-cloud.json", c.link);
    EXPECT_EQ(queen_vault_state_of(folder, status)["linked"], c.linked) << c.link;
  }
  // Neither a directory called .ondrel-id nor a .git link to nothing is an identity. A plain .git
  // file, as git worktrees have, is one.
  sb.mkdir("queen/.ondrel-id");
  EXPECT_EQ(queen_vault_state_of(folder, status)["identity"], false);
  std::filesystem::create_symlink(folder / "gone", folder / ".git");
  EXPECT_EQ(queen_vault_state_of(folder, status)["identity"], false);
  std::filesystem::remove(folder / ".git");
  write_text(folder / ".git", "gitdir: /elsewhere");
  EXPECT_EQ(queen_vault_state_of(folder, status)["identity"], true);
}

TEST(QueenVault, CaptureSummary) {
  auto s = vault_capture_summary("Gate: 12 captured, 40 considered, rejected: too_short 5, screen_pii 2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"considered":40,"captured":12,"rejected":{"too_short":5,"screen_pii":2}})");
  // Both counts are required, though their order is free.
  EXPECT_FALSE(vault_capture_summary("Gate: 12 captured"));
  EXPECT_EQ(vault_capture_summary("40 considered, 12 captured")->at("rejected"), Json::object());
  EXPECT_FALSE(vault_capture_summary("Capture gate: 40 considered, 12 captured"));
  // Only an item that names its count is read; a bare number is passed over.
  struct Counts {
    const char* text;
    uint64_t considered, captured;
  };
  // "+7" is read as 7. "x captured" has no number, so the later "3 captured" supplies the count.
  for (const Counts& c :
       {Counts{"40, 12 considered, 5 captured", 12, 5}, Counts{"12 considered, 40, 5 captured", 12, 5},
        Counts{"+7 considered, x captured, 3 captured", 7, 3}}) {
    auto got = vault_capture_summary(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->at("considered"), c.considered) << c.text;
    EXPECT_EQ(got->at("captured"), c.captured) << c.text;
  }
  EXPECT_FALSE(vault_capture_summary("40, 12 considered"));
  // The last word must be a count of zero or more and all words before it are the name, so "two
  // words 4" is kept while "odd word" and "neg -1" are dropped. The second plus replaces the first
  // in its place: 6, not 3 + 6 = 9.
  s = vault_capture_summary(
      "40 considered, 12 captured, rejected: lonely, odd word, neg -1, plus +3, two words 4, "
      "plus 6");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("rejected").dump(), R"({"plus":6,"two words":4})");
}

TEST(QueenVault, LinkHint) {
  // A digit may come first and - or _ may follow. Capitals, dots, a leading dash, an empty name
  // and 65 characters give no hint.
  for (const char* ok : {"acme", "a-b_c", "0x"}) EXPECT_TRUE(queen_link_hint(ok, false)) << ok;
  for (std::string bad :
       {std::string(), std::string("Acme"), std::string("-acme"), std::string("a.b"), std::string(65, 'a')})
    EXPECT_FALSE(queen_link_hint(bad, false)) << bad;
  EXPECT_EQ(*queen_link_hint("acme", false), "ondrel cloud link acme/queen && ondrel cloud connect --yes");
  // The flag selects PowerShell wording, where if ($?) does the work of &&: connect runs only
  // after the link succeeded.
  EXPECT_EQ(*queen_link_hint("acme", true), "ondrel cloud link acme/queen; if ($?) { ondrel cloud connect --yes }");
}

TEST(Savings, GainSummaryFromTheCompanionTool) {
  ondrel::testing::StandinWorld w;
  w.scenario({{"gain_summary", {{"kind", "gain.summary"}, {"tokens_saved", 1234}}}});
  auto g = read_gain_summary();
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)["tokens_saved"], 1234);
  w.scenario({{"no_gain", true}});
  EXPECT_FALSE(read_gain_summary());
  w.uninstall();
  // Without this reset the read could still be answered from what the earlier calls left behind.
  ondrel::testing::reset_client_caches();
  EXPECT_FALSE(read_gain_summary());
}
