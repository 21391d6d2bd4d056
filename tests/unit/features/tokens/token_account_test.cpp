/*
 * Checks how token use is sorted into counted and uncounted totals, per role and per task, and how
 * merges are attached to tasks. Sessions built by the two helpers go straight into
 * build_token_account, which needs no disk or git. The last test instead goes through
 * token_account_body, with a ledger file and a git repository in a sandbox, so the ledger must be
 * written and the merge made before the call. That test also relies on the process-wide merge
 * cache and search counter, which it resets before each call.
 */
#include "features/tokens/token_account.hpp"

#include <gtest/gtest.h>

#include "features/tokens/task_merges.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

// The default part for both helpers, one whose tokens are counted. The capital letter matters: the
// Attribution test expects "session" with the same flag to be not_via_proxy.
const ProxyPart kProxy{true, "Session", "", false};

OpenSession open(const std::string& key, const std::string& name, std::optional<Tokens> tokens,
                 std::optional<ProxyPart> proxy = kProxy, std::optional<std::string> role = std::nullopt,
                 std::optional<std::string> spawned_by = std::nullopt, const std::string& id = "") {
  // An empty id becomes "id-" plus the key, so two sessions share an agent id only when a test
  // asks for it; a shared id makes a ledger record an alias of an open session.
  return OpenSession{SessionIn{key, name, role, spawned_by, "/p", id.empty() ? "id-" + key : id, std::nullopt}, tokens,
                     proxy};
}
Closed closed(const std::string& key, const std::string& name, uint64_t at, std::optional<Tokens> tokens,
              const std::string& claude_id = "", std::optional<std::string> spawned_by = std::nullopt) {
  Closed c;
  c.key = key;
  c.name = name;
  c.closed_at = at;
  c.tokens = tokens;
  c.claude_id = claude_id;
  c.spawned_by = spawned_by;
  c.proxy = kProxy;
  c.cwd = "/p";
  return c;
}

// Neither field decides alone: "Session" with false is not_via_proxy, and "Instance" with true is
// still not_attributed.
TEST(TokenAccount, Attribution) {
  struct Case {
    std::optional<ProxyPart> part;
    Attribution want;
  } cases[] = {{std::nullopt, Attribution::unknown},
               {ProxyPart{false, "Not attributed", "", false}, Attribution::not_attributed},
               {ProxyPart{false, "Session", "", false}, Attribution::not_via_proxy},
               {ProxyPart{true, "Your setup", "", false}, Attribution::proxy},
               {ProxyPart{true, "Instance", "", false}, Attribution::not_attributed},
               {ProxyPart{true, "session", "", false}, Attribution::not_via_proxy}};
  for (const auto& c : cases) EXPECT_EQ(proxy_attribution(c.part), c.want) << (c.part ? c.part->value : "none");
}

TEST(TokenAccount, EmptyAccount) {
  Json a = empty_token_account();
  EXPECT_EQ(a["sessions"], Json::array());
  EXPECT_EQ(a["merges"], Json::array());
  EXPECT_EQ(a["counted"]["total"], 0);
  EXPECT_EQ(a["not_counted"]["names"], Json::array());
}

TEST(TokenAccount, SessionsRolesAndTotals) {
  // A's blank role falls back to "session". D has neither tokens nor a proxy part, and E has 7
  // tokens that are not attributed, so both must stay out of the role rows.
  std::vector<OpenSession> list{
      open("a", "A", Tokens{1, 0, 0, 1}, kProxy, "  "),
      open("b", "B", Tokens{10, 0, 0, 0}, kProxy, "dev"),
      open("c", "C", Tokens{5, 0, 0, 0}, kProxy, "dev"),
      open("d", "D", std::nullopt, std::nullopt),
      open("e", "E", Tokens{0, 0, 0, 7}, ProxyPart{false, "Not attributed", "", false}),
  };
  Json a = build_token_account(list, {}, {});
  EXPECT_EQ(a["sessions"][0]["role"], "session");
  EXPECT_EQ(a["sessions"][3]["transcript"], false);
  EXPECT_EQ(a["sessions"][3]["attribution"], "unknown");
  // dev is 10 + 5 = 15 and session is A's 1 + 1 = 2, which gives the counted total of 17. The dev
  // row comes first although A leads the list.
  EXPECT_EQ(a["by_role"], Json::parse(R"([
    {"role":"dev","sessions":2,"tokens":{"input":15,"cache_read":0,"cache_write":0,"output":0},"total":15},
    {"role":"session","sessions":1,"tokens":{"input":1,"cache_read":0,"cache_write":0,"output":1},"total":2}])"));
  EXPECT_EQ(a["counted"]["sessions"], 3);
  EXPECT_EQ(a["counted"]["total"], 17);
  EXPECT_EQ(a["not_counted"]["names"], Json({"D", "E"}));
  EXPECT_EQ(a["not_counted"]["unknown"], 1);
  EXPECT_EQ(a["not_counted"]["not_attributed"], 1);
  EXPECT_EQ(a["not_counted"]["total"], 7);
}

TEST(TokenAccount, TaskRowsCountChildrenAliasesAndClosedSessions) {
  std::vector<OpenSession> list{
      open("lead", "#42 fix login", Tokens{100, 0, 0, 0}, kProxy, std::nullopt, std::nullopt, "agent-lead"),
      open("worker", "helper", Tokens{10, 0, 0, 0}, kProxy, std::nullopt, std::string("old-lead-key")),
  };
  std::vector<Closed> ledger{
      // The lead under an earlier key: an alias, not counted twice.
      closed("old-lead-key", "#42 fix login", 5, Tokens{999, 0, 0, 0}, "agent-lead"),
      // Its own key is open: skipped.
      closed("worker", "helper", 6, Tokens{1, 0, 0, 0}),
      // A closed grandchild started by the worker.
      closed("grandchild", "tests", 7, Tokens{1, 0, 0, 0}, "agent-g", std::string("worker")),
      closed("other", "#7 docs", 8, std::nullopt),
  };
  Json a = build_token_account(list, ledger, {MergeReq{42, std::string("!57"), std::nullopt, std::nullopt}});
  ASSERT_EQ(a["merges"].size(), 2u);
  const Json& row = a["merges"][0];
  EXPECT_EQ(row["task"], 42);
  EXPECT_EQ(row["mr"], "!57");
  EXPECT_EQ(row["sessions"], Json({"#42 fix login", "helper", "tests"}));
  // 100 from the lead, 10 from the worker and 1 from the closed grandchild. The alias's 999 and
  // the worker's own ledger record add nothing.
  EXPECT_EQ(row["counted"]["total"], 111);
  EXPECT_EQ(row["closed"], 1);
  EXPECT_EQ(row["missing"], 0);
  EXPECT_EQ(row["verified"], true);
  const Json& docs = a["merges"][1];
  EXPECT_EQ(docs["task"], 7);
  EXPECT_EQ(docs["mr"], nullptr);
  // The closed record has no tokens, so the session counts as missing and the row is not verified.
  EXPECT_EQ(docs["missing"], 1);
  EXPECT_EQ(docs["verified"], false);
}

TEST(TokenAccount, CommandBodyReadsTheLedgerAndFindsTheMerge) {
  HostFileService host_files;
  testing::Sandbox sb;
  auto repo = sb.mkdir("repo");
  auto git = [&](const std::string& args) {
    ASSERT_EQ(
        std::system(
            ("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1").c_str()),
        0);
  };
  git("init -q -b main");
  git("commit -q --allow-empty -m start");
  git("checkout -q -b t");
  git("commit -q --allow-empty -m work");
  git("checkout -q main");
  // main has not moved since the branch, so without --no-ff git would fast-forward and leave no
  // merge commit to carry "(#42)".
  git("merge -q --no-ff t -m 'Task done (#42)'");
  reset_merge_cache_for_tests();

  Closed c = closed("k", "#42 x", 1, Tokens{1, 1, 1, 1});
  // The merge for task 42 is looked for in the record's folder, so the helper's "/p" has to be
  // replaced.
  c.cwd = repo.string();
  ASSERT_TRUE(ledger_record_closed(sb.path("data/token-ledger.json"), c));
  std::vector<SessionIn> list;
  // One session more than the 80 the account lists; the last, S80, is left out of the names too.
  for (int i = 0; i < 81; ++i)
    list.push_back(SessionIn{"s" + std::to_string(i), "S" + std::to_string(i), std::nullopt, std::nullopt, "/p", "",
                             std::nullopt});
  Json a = token_account_body(host_files, sb.path("data"), list,
                              {MergeReq{42, std::nullopt, std::nullopt, std::nullopt},
                               MergeReq{9, std::nullopt, std::string("cafe123"), std::nullopt}});
  EXPECT_EQ(a["sessions"].size(), 80u);
  EXPECT_FALSE(a["not_counted"]["names"].dump().contains("S80"));
  // A copy, because a is assigned again below and the second result is compared with this value.
  const Json sha = a["merges"][0]["sha"];
  EXPECT_EQ(sha.get<std::string>().size(), 40u);
  EXPECT_EQ(a["merges"][0]["closed"], 1);
  EXPECT_EQ(a["merges"][1]["sha"], "cafe123");
  // Only task 42 is searched, since the request for task 9 brings its own sha.
  EXPECT_EQ(merge_searches_started(), 1u);

  // A row the ledger's tasks add, with no request for it, is searched too.
  reset_merge_cache_for_tests();
  a = token_account_body(host_files, sb.path("data"), {}, {});
  ASSERT_EQ(a["merges"].size(), 1u);
  EXPECT_EQ(a["merges"][0]["task"], 42);
  EXPECT_EQ(a["merges"][0]["sha"], sha);
}

}  // namespace
}  // namespace ondrel
