// The team's members: the defensive reading of the list, the person's own
// e-mail address only, the route before the command line, and the cache per
// account with its time-to-live.
#include "features/members/members.hpp"

#include <gtest/gtest.h>

#include "features/cloud/account_scope.hpp"
#include "features/companion/client/service.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

// Wraps the entries in the contract and kind the reader checks for, so a test built on it varies
// only the items.
Json doc_with(Json items) {
  return Json{{"contract", "local-read/1"}, {"kind", "cloud.members.list"}, {"items", std::move(items)}};
}

TEST(TeamMembers, ReadsEntriesDefensively) {
  // Each entry has its own flaw. The first has blanks around its id; the second has a text as
  // "user", so its fields are read from the entry itself; the third has a negative count and a
  // blank role; the fourth has no id; the fifth has a fractional count.
  Json items = Json::array({
      {{"user", {{"id", " \n u1 \n"}}}},
      {{"user", "text"},
       {"id", "u2"},
       {"name", "\x01 Bo \x02"},
       {"email", "bo@x.org"},
       {"role", "admin"},
       {"instances_connected", 2}},
      {{"user_id", "u3"}, {"instances_connected", -1}, {"role", "  "}},
      {{"user", {{"name", "no id"}}}},
      {{"user", {{"id", "u5"}}}, {"instances_connected", 1.5}},
  });
  Json answer = read_members_answer(doc_with(items).dump());
  // Only the entry without an id is dropped. Unusable fields are left out and the member stays,
  // while a missing name is kept as null. The single address in the list marks u2 as the person.
  EXPECT_EQ(answer, Json::parse(R"({"ok":true,"available":true,"members":[
    {"id":"u1","name":null,"you":false},
    {"id":"u2","name":"Bo","you":true,"email":"bo@x.org","role":"admin","instances_connected":2},
    {"id":"u3","name":null,"you":false},
    {"id":"u5","name":null,"you":false}]})"));
  // Two addresses: nobody is the person and no address leaves.
  items[0]["user"]["email"] = "a@x.org";
  // One more address makes two, and the reader can no longer tell which is the person's own. Both
  // are removed, so u2 loses the "you" it had above.
  Json two = read_members_answer(doc_with(items).dump());
  for (const auto& m : two["members"]) {
    EXPECT_EQ(m["you"], false);
    EXPECT_FALSE(m.contains("email"));
  }
  // Own entry without a name shows its address as the name.
  Json own = read_members_answer(doc_with(Json::array({{{"user", {{"id", "me"}, {"email", "me@x.org"}}}}})).dump());
  EXPECT_EQ(own["members"][0]["name"], "me@x.org");
  // 250 entries, the first 10 without an id: entries 11 to 210 are kept.
  Json many = Json::array();
  // Entries without an id do not use up the limit of 200: the ten are skipped first, and then m11
  // up to m210 are kept, as 11 + 199 = 210.
  for (int i = 1; i <= 250; ++i) many.push_back(i <= 10 ? Json{{"name", "x"}} : Json{{"id", "m" + std::to_string(i)}});
  Json cut = read_members_answer(doc_with(many).dump())["members"];
  // Has to stop the test on a shorter list, because index 199 is read below.
  ASSERT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut[0]["id"], "m11");
  EXPECT_EQ(cut[199]["id"], "m210");
  // A text of 130 characters is cut to 120.
  EXPECT_EQ(read_members_answer(doc_with(Json::array({{{"id", std::string(130, 'a')}}})).dump())["members"][0]["id"],
            std::string(120, 'a'));
}

TEST(TeamMembers, UnavailableAndRefusals) {
  // An answer that cannot be read is not an error: ok stays true, and only available says that
  // there is no list.
  const Json unavailable = Json::parse(R"({"ok":true,"available":false,"code":null,"members":[]})");
  EXPECT_EQ(read_members_answer("no json"), unavailable);
  // From here one thing is wrong at a time: no contract, a foreign kind, available set to false,
  // and items that are not a list.
  EXPECT_EQ(read_members_answer(R"({"kind":"cloud.members.list","items":[]})"), unavailable);
  EXPECT_EQ(read_members_answer(R"({"contract":"local-read/1","kind":"other","items":[]})"), unavailable);
  EXPECT_EQ(read_members_answer(R"({"contract":"local-read/1","available":false,"items":[]})"), unavailable);
  EXPECT_EQ(read_members_answer(R"({"contract":"local-read/1","items":{}})"), unavailable);
  // A second accepted form: the shorter kind, the list under "members" and the id directly in the
  // entry.
  EXPECT_EQ(
      read_members_answer(R"({"contract":"local-read/1","kind":"cloud.members","members":[{"id":"a"}]})")["members"]
          .size(),
      1u);
  struct Case {
    const char* code;
    const char* reason;
    const char* mapped;
  };
  // The reason can be more precise than the code: "forbidden" becomes "step_up_required" or
  // "upgrade_required" when the reason says so and stays "forbidden" without one. Three different
  // codes all come out as "not_connected".
  const Case cases[] = {{"forbidden", "step_up_required", "step_up_required"},
                        {"forbidden", "upgrade_required", "upgrade_required"},
                        {"forbidden", nullptr, "forbidden"},
                        {"unauthorized", nullptr, "not_connected"},
                        {"lease_expired", nullptr, "not_connected"},
                        {"instance_revoked", nullptr, "not_connected"},
                        {"upgrade_required", nullptr, "upgrade_required"},
                        {"busy", "members_read_instance", "rate_limited"}};
  for (const auto& c : cases) {
    // The line break and the surrounding blanks in the message must come out as the single line
    // "Not now.".
    Json err{{"code", c.code}, {"message", " Not\n now. "}};
    // Added only when there is one, so the null cases test a missing field and not an empty one.
    if (c.reason) err["reason"] = c.reason;
    Json answer = read_members_answer(Json{{"contract", "local-read/1"}, {"error", err}}.dump());
    // A refusal keeps available true, unlike the unreadable answers above, and still carries an
    // empty member list.
    EXPECT_EQ(answer, Json({{"ok", false},
                            {"available", true},
                            {"code", c.mapped},
                            {"error", "Not now."},
                            {"members", Json::array()}}))
        << c.code;
  }
}

TEST(TeamMembers, CacheLivesByOutcome) {
  // The first two values are what set the outcomes apart: a good list, a list that is not
  // available and a failed request.
  const MembersAnswer good{true, true, {}, {}, {}};
  const MembersAnswer unavailable{true, false, {}, {}, {}};
  const MembersAnswer failed{false, false, {}, {}, {}};
  EXPECT_EQ(members_cache_ttl(good, 0), 30u);
  EXPECT_EQ(members_cache_ttl(unavailable, 0), 600u);
  // The time doubles with each failure in a row: 60, 120, 240, 480. The fifth would give 960 and
  // is held at 600, and a count as high as 40 must still end at that limit.
  const std::pair<uint32_t, uint64_t> backoff[] = {{1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 600}, {40, 600}};
  for (auto [n, ttl] : backoff) EXPECT_EQ(members_cache_ttl(failed, n), ttl) << n;
}

TEST(TeamMembers, RouteFirstThenTheCommandLineAndNothingAcrossAccounts) {
  testing::StandinWorld w;
  set_service_data_folder(w.app);
  // The cache and the account scope outlive a test, so both start empty; a kept list would make
  // the request count below wrong.
  reset_members_cache_for_tests();
  reset_account_scope_for_tests();
  const Json route = Json::parse(R"([{"kind":"cloud.members.list","method":"GET","path":"/v1/local/cloud/members"}])");
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "a@x.org"}}, account_generation());
  w.scenario({{"routes", route}});
  Json first = members_list();
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["members"][0]["email"], "ada@example.com");
  // The address of another member does not leave the reader, even when the list comes over the
  // route.
  EXPECT_FALSE(first["members"][1].contains("email"));
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/members"), 1u);
  EXPECT_EQ(members_list(), first);  // served from the cache
  // Still one request after two calls, so the second answer did not come from the service.
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/members"), 1u);

  // An answer without the contract falls back to the command line when the
  // tool offers it.
  reset_members_cache_for_tests();
  // The route still answers but without the contract, and the tool lists a command line verb for
  // the same data. The id "cli-1" exists only in the command line's answer, so it tells the two
  // sources apart.
  w.scenario({{"routes", route},
              {"commands", {{"cloud.members", Json::array({{{"verb", "list"}, {"via", {"cli"}}}})}}},
              {"team_routes", {{"cloud.members.list", {{"no_contract", true}, {"body", {{"items", Json::array()}}}}}}},
              {"members_cli", {{"json", {{"contract", "local-read/1"}, {"items", {{{"id", "cli-1"}}}}}}}}});
  // Clears what the client holds about the service before the new scenario is used; the data
  // folder is then set once more.
  reset_service_state_for_tests();
  set_service_data_folder(w.app);
  Json cli = members_list();
  EXPECT_EQ(cli["members"][0]["id"], "cli-1") << cli.dump();
  // Stops here when there was no run, because back() on an empty list is undefined.
  ASSERT_FALSE(w.runs({"cloud", "members", "list"}).empty());
  EXPECT_EQ(w.runs({"cloud", "members", "list"}).back()["argv"], Json({"cloud", "members", "list", "--json"}));

  // Another account: the cached list is not served.
  uint64_t before = account_generation();
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "b@x.org"}}, before);
  ASSERT_NE(account_generation(), before);
  w.scenario(
      {{"routes", route}, {"team_routes", {{"cloud.members.list", {{"body", {{"items", {{{"id", "other"}}}}}}}}}}});
  Json after = members_list();
  EXPECT_EQ(after["members"][0]["id"], "other") << after.dump();

  // No daemon at all.
  w.stop_daemon();
  w.uninstall();
  reset_service_state_for_tests();
  reset_members_cache_for_tests();
  // The code "no_service" separates this from an unreadable answer, whose code is null.
  EXPECT_EQ(members_list(), Json::parse(R"({"ok":true,"available":false,"code":"no_service","members":[]})"));
}

}  // namespace
}  // namespace ondrel
