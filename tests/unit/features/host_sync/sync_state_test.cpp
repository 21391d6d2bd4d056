// The vault sync state: the companion tool's answer read into one record per
// vault, the problem read from a failure, and the one-minute cache per
// connected cloud account.
#include "features/host_sync/sync_state.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app_api/dispatch.hpp"
#include "features/cloud/account_scope.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace host_sync {
// Declared by hand, so the namespace and the parameter must match the definition or the test does
// not link.
void register_commands(Dispatcher& d);
}
namespace {

// Runs the reader and writes its record as JSON, so that tests compare the keys and nulls a caller
// would see. Without an error object the problem has to come from the text alone.
Json problem(const std::string& text, const Json& error_object = nullptr) {
  return write_record(sync_problem(text, error_object, Json::object()));
}

TEST(VaultSyncProblem, ReadFromTheText) {
  struct Case {
    std::string text;
    std::string code;
    // A null here is an expectation too: the member must be present as null, not filled with a
    // guess.
    Json retry, used, limit, next;
  };
  // The wording is matched narrowly. Two blanks in "retry in  5s" lose both the delay and the
  // rate_limited code, and "5.5 of 10" gives no numbers rather than the 5 and 10 inside it.
  // Numbers are read even when the code stays other, as in "3 of 3 used".
  const Case cases[] = {
      {"Upload rate limited: goes out in 30 seconds", "upload_rate_limited", 30, nullptr, nullptr, "wait"},
      {"upload_rate_limited, retry in 12s", "upload_rate_limited", 12, nullptr, nullptr, "wait"},
      {"Too many requests, retry in 5s", "rate_limited", 5, nullptr, nullptr, "wait"},
      {"Too many requests, retry in  5s", "other", nullptr, nullptr, nullptr, nullptr},
      {"Storage quota reached: 5 of 10 used.", "storage_quota_exceeded", nullptr, 5, 10, nullptr},
      {"Storage full (5 of 10)", "storage_quota_exceeded", nullptr, 5, 10, nullptr},
      {"Storage full: 5.5 of 10", "storage_quota_exceeded", nullptr, nullptr, nullptr, nullptr},
      {"monthly limit of 1000 messages reached", "quota_exceeded", nullptr, nullptr, 1000, nullptr},
      {"STORAGE_FULL", "storage_quota_exceeded", nullptr, nullptr, nullptr, nullptr},
      {"The disk is full: 3 of 3 used", "other", nullptr, 3, 3, nullptr},
      {"5\u0085of\v10", "other", nullptr, 5, 10, nullptr},  // Unicode white space between the words
  };
  for (const auto& c : cases) {
    Json p = problem(c.text);
    EXPECT_EQ(p["code"], c.code) << c.text;
    EXPECT_EQ(p["retry_after_s"], c.retry) << c.text;
    EXPECT_EQ(p["used"], c.used) << c.text;
    EXPECT_EQ(p["limit"], c.limit) << c.text;
    EXPECT_EQ(p["next_step"], c.next) << c.text;
  }
}

TEST(VaultSyncProblem, StructuredMembersWin) {
  // The cloud's own code is mapped to the page's code and also kept in cloud_code. A fractional
  // number is rounded, 7.6 to 8, while a size given as text stays text.
  Json p = problem("whatever", Json{{"code", "storage_full"}, {"used", 7.6}, {"limit", "10 GiB"}});
  EXPECT_EQ(p, Json::parse(R"({"code":"storage_quota_exceeded","resource":null,"limit":"10 GiB","used":8,
    "reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":"storage_full"})"));
  // A code with capitals and a hyphen is not accepted, so it counts as other and is not passed on
  // in cloud_code either; needs_login is well formed and is passed on.
  EXPECT_EQ(problem("x", Json{{"code", "Bad-Code"}})["code"], "other");
  EXPECT_EQ(problem("x", Json{{"code", "Bad-Code"}})["cloud_code"], nullptr);
  EXPECT_EQ(problem("x", Json{{"code", "needs_login"}})["cloud_code"], "needs_login");
  // A delay given as text is dropped when the code is rate_limited, but kept as it stands when no
  // code comes with it.
  EXPECT_EQ(problem("x", Json{{"code", "rate_limited"}, {"retry_after_s", "30"}})["retry_after_s"], nullptr);
  EXPECT_EQ(problem("x", Json{{"retry_after_s", "30"}})["retry_after_s"], "30");
  EXPECT_EQ(problem("x", Json{{"feature", "bus_messages"}})["resource"], "bus_messages");
  // "Contact" is not taken as a next step, so the one that follows from the delay in the text is
  // used.
  EXPECT_EQ(problem("retry in 4s", Json{{"next_step", "Contact"}})["next_step"], "wait");
  // Members are trimmed of Unicode white space, not only ASCII blanks.
  EXPECT_EQ(problem("x", Json{{"code", "\u00a0storage_full\u00a0"},
                              {"feature", "\u2003bus_messages"},
                              {"used", "\u30005 GB"},
                              {"reset_at", "tomorrow\u2028"},
                              {"next_step", "\u00a0wait"}}),
            Json::parse(R"({"code":"storage_quota_exceeded","resource":"bus_messages","limit":null,"used":"5 GB",
    "reset_at":"tomorrow","retry_after_s":null,"reason":null,"next_step":"wait","cloud_code":"storage_full"})"));
}

// Covers what the tool may print: a foreign contract, an error answer, a failed run, and a full
// answer whose members have the wrong types.
TEST(VaultSyncState, AnswerShapes) {
  auto state = [](const std::expected<std::string, std::string>& out) {
    return write_record(sync_state_from_output(out));
  };
  // A foreign contract is no failure: ok stays true, available is false, and no code or error is
  // given.
  EXPECT_EQ(state(R"({"contract":"other","kind":"cloud.sync"})"),
            Json::parse(R"({"ok":true,"available":false,"vaults":[]})"));
  // Text before the JSON is skipped, so a stray word on the output does not hide the answer.
  EXPECT_EQ(
      state(R"(noise {"contract":"local-read/1","kind":"cloud.sync","error":{"code":"gone","message":"No vaults."}})"),
      Json::parse(R"({"ok":true,"available":false,"code":"gone","error":"No vaults.","vaults":[]})"));
  // A line break inside the message is removed, not turned into a blank, which is why the two
  // words run together.
  EXPECT_EQ(state(R"({"contract":"local-read/1","error":{"code":"x","message":"  Sign-in\nexpired\u0085 "}})"),
            Json::parse(R"({"ok":true,"available":false,"code":"x","error":"Sign-inexpired","vaults":[]})"));
  // When the run itself failed, ok is false and there is no vaults member, unlike an answer that
  // merely has nothing to offer.
  EXPECT_EQ(state(std::unexpected("ondrel did not answer in time")),
            Json::parse(R"({"ok":false,"available":false,"error":"ondrel did not answer in time"})"));

  // Nearly every member is off in some way. The second vault has a blank name and must disappear,
  // which leaves two of the three.
  Json doc = Json::parse(R"({"contract":"local-read/1","kind":"cloud.sync","running":"yes","interval_s":60.0,
    "last_pass_at":" 2026-12-01T10:00:00Z ","needs_login":true,"vaults":[
      {"vault_id":" abc ","failures":"12","pending":12.5,"rejected":[1,2,3],"needs_login":false,
       "error":"\tquota this month\n"},
      {"vault":"  "},
      {"vault":"@acme/app","failures":-3,"pending":"+12","rejected":3,"parked":true,"error":{"code":"quota_exceeded"}}]})");
  Json s = state("starting\n" + doc.dump());
  // "yes" is not a boolean and 60.0 is not written as a whole number, so both become null instead
  // of being converted; the plain 60 further down is kept.
  EXPECT_EQ(s["running"], nullptr);
  EXPECT_EQ(s["interval_s"], nullptr);
  EXPECT_EQ(s["last_pass_at"], "2026-12-01T10:00:00Z");
  ASSERT_EQ(s["vaults"].size(), 2u);
  const Json& a = s["vaults"][0];
  // This entry has no vault member, so its trimmed vault_id serves as the name too.
  EXPECT_EQ(a["vault"], "abc");
  EXPECT_EQ(a["vault_id"], "abc");
  // Counts are read leniently: the text "12" gives 12, 12.5 rounds to 13, and a list of three
  // rejected items counts as 3.
  EXPECT_EQ(a["failures"], 12);
  EXPECT_EQ(a["pending"], 13);
  EXPECT_EQ(a["rejected"], 3);
  // The vault says false, but the top-level needs_login is true and wins.
  EXPECT_EQ(a["needs_login"], true);
  EXPECT_EQ(a["error"], "quota this month");
  EXPECT_EQ(a["problem"]["code"], "quota_exceeded");
  const Json& b = s["vaults"][1];
  // A negative count becomes 0, "+12" is read as 12, and rejected given as the bare number 3 gives
  // 0, because it is counted from a list.
  EXPECT_EQ(b["failures"], 0);
  EXPECT_EQ(b["pending"], 12);
  EXPECT_EQ(b["rejected"], 0);
  EXPECT_EQ(b["parked"], true);
  // An error object without a message shows its code as the text.
  EXPECT_EQ(b["error"], "quota_exceeded");
  EXPECT_EQ(b["problem"]["cloud_code"], "quota_exceeded");
  doc["interval_s"] = 60;
  EXPECT_EQ(state(doc.dump())["interval_s"], 60);
  doc["vaults"] = Json::array({{{"vault", "v"}, {"error", std::string(300, 'e')}}});
  // The message is cut to 240 characters, here from 300.
  EXPECT_EQ(state(doc.dump())["vaults"][0]["error"], std::string(240, 'e'));
  // White space beyond ASCII is trimmed too.
  doc["vaults"] = Json::parse(R"([{"vault":"\u3000"},
    {"vault":" v\u2003","failures":"\u00a012","error":"\u00a0boom\u3000"}])");
  Json wide = state(doc.dump())["vaults"];
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0]["vault"], "v");
  EXPECT_EQ(wide[0]["failures"], 12);
  EXPECT_EQ(wide[0]["error"], "boom");
}

// The counter tells cached answers from real runs: it goes up each time the reader is called, so
// every expected value below depends on the calls before it.
TEST(VaultSyncState, CachedPerAccountForAMinute) {
  std::atomic<int> runs{0};
  Json answer = Json::parse(R"({"contract":"local-read/1","kind":"cloud.sync","vaults":[]})");
  bool fail = false;
  // The reader refers to this test's locals, so it has to be taken out again before the test
  // returns.
  set_sync_state_reader([&]() -> std::expected<std::string, std::string> {
    ++runs;
    if (fail) return std::unexpected("ondrel did not answer in time");
    return answer.dump();
  });
  reset_sync_state_cache();
  // An empty vault list under the right contract still counts as available.
  EXPECT_EQ(write_record(cached_sync_state(false))["available"], true);
  EXPECT_EQ(write_record(cached_sync_state(false))["available"], true);
  EXPECT_EQ(runs, 1);
  // Forcing skips the stored answer though it is still fresh, which makes the second run.
  cached_sync_state(true);
  EXPECT_EQ(runs, 2);
  // Another account: the stored answer is not served.
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "a@example.org"}}, account_generation());
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "b@example.org"}}, account_generation());
  cached_sync_state(false);
  EXPECT_EQ(runs, 3);
  // A failed run is not kept.
  reset_sync_state_cache();
  // The failure is run four and the call after it run five; had the failure been stored, the count
  // would stop at four.
  fail = true;
  EXPECT_EQ(write_record(cached_sync_state(false))["ok"], false);
  fail = false;
  EXPECT_EQ(write_record(cached_sync_state(false))["ok"], true);
  EXPECT_EQ(runs, 5);
  // Account, reader and cache are state shared between tests, so all three are put back for the
  // next one.
  reset_account_scope_for_tests();
  set_sync_state_reader({});
  reset_sync_state_cache();
}

// The command's text for each form, key for key in the order the page has
// always read.
TEST(VaultSyncState, TheCommandWritesEachForm) {
  Dispatcher d;
  host_sync::register_commands(d);
  int account = 0;
  // Each call connects an account not used before (p1, p2 and so on), so calling it again is a
  // real change of account.
  auto connect = [&] {
    note_connected_account(
        Json{{"ok", true}, {"connected", true}, {"account", "p" + std::to_string(++account) + "@example.org"}},
        account_generation());
  };
  // An account is connected before the first case, so the last case moves from one account to
  // another rather than from none.
  connect();
  struct Case {
    std::expected<std::string, std::string> printed;
    bool moves_account;
    std::string text;
  };
  // Members a vault leaves out are still written: counts as 0, flags as false, the rest as null,
  // as acme/web shows. The last case prints a good answer, yet it is discarded as account_changed
  // because the account moved during the read.
  const Case cases[] = {
      {R"({"contract":"local-read/1","kind":"cloud.sync","running":true,"interval_s":30,"vaults":[
         {"vault":"acme/app","last_ok_at":" 2026-12-01 ","parked":true,"error":{"code":"quota_exceeded","limit":5}},
         {"vault":"acme/web"}]})",
       false,
       R"({"ok":true,"available":true,"running":true,"interval_s":30,"last_pass_at":null,"vaults":[)"
       R"({"vault":"acme/app","vault_id":null,"failures":0,"pending":0,"rejected":0,"last_ok_at":"2026-12-01",)"
       R"("last_sync_at":null,"next_attempt_at":null,"parked":true,"needs_login":false,"error":"quota_exceeded",)"
       R"("problem":{"code":"quota_exceeded","resource":null,"limit":5,"used":null,"reset_at":null,)"
       R"("retry_after_s":null,"reason":null,"next_step":null,"cloud_code":"quota_exceeded"}},)"
       R"({"vault":"acme/web","vault_id":null,"failures":0,"pending":0,"rejected":0,"last_ok_at":null,)"
       R"("last_sync_at":null,"next_attempt_at":null,"parked":false,"needs_login":false,"error":null,)"
       R"("problem":null}]})"},
      {R"({"contract":"local-read/1","kind":"cloud.sync","error":{"code":"gone","message":"No vaults."}})", false,
       R"({"ok":true,"available":false,"code":"gone","error":"No vaults.","vaults":[]})"},
      {"nothing", false, R"({"ok":true,"available":false,"vaults":[]})"},
      {std::unexpected("ondrel did not answer in time"), false,
       R"({"ok":false,"available":false,"error":"ondrel did not answer in time"})"},
      {R"({"contract":"local-read/1","kind":"cloud.sync","vaults":[]})", true,
       R"({"ok":false,"available":false,"code":"account_changed"})"},
  };
  for (const auto& c : cases) {
    // Captures the current case by reference, which holds because the reader is replaced on the
    // next turn and cleared after the loop.
    set_sync_state_reader([&]() -> std::expected<std::string, std::string> {
      // Another account connects while the tool answers.
      if (c.moves_account) connect();
      return c.printed;
    });
    reset_sync_state_cache();
    auto answer = testing::call_command(d, "cloud_sync_state", Json{{"force", true}});
    // The command succeeds even when the state could not be read; that failure is told by the ok
    // inside the text.
    ASSERT_TRUE(answer.ok) << c.text;
    // Compared as text, not as parsed JSON, so that a change in key order fails as well.
    EXPECT_EQ(answer.text, c.text);
  }
  reset_account_scope_for_tests();
  set_sync_state_reader({});
  reset_sync_state_cache();
}

TEST(VaultSyncState, ReadThroughTheCompanionTool) {
  testing::StandinWorld w;
  w.scenario(Json{{"sync_json",
                   {{"contract", "local-read/1"},
                    {"kind", "cloud.sync"},
                    {"running", true},
                    {"interval_s", 30},
                    {"vaults", Json::array({{{"vault", "acme/app"}, {"error", "retry in 9s"}}})}}}});
  reset_sync_state_cache();
  Json s = write_record(read_cloud_sync_state());
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["interval_s"], 30);
  // The delay comes from the vault's plain error text, "retry in 9s", so the problem reader is
  // covered on this path too.
  EXPECT_EQ(s["vaults"][0]["problem"]["retry_after_s"], 9);
  // One read must start the tool exactly once, and the arguments must ask for JSON.
  ASSERT_EQ(w.runs({"cloud", "sync", "status"}).size(), 1u);
  EXPECT_EQ(w.runs({"cloud", "sync", "status"})[0]["argv"], Json::array({"cloud", "sync", "status", "--json"}));
}

}  // namespace
}  // namespace ondrel
