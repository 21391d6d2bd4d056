/*
 * Checks the way of a usage document: `parse_cloud_usage` turns text into a record, the cache
 * keeps it, and `usage_answer_of` writes it out without the gateway address. The parser tests feed
 * literal text; the cache and model credit tests run against a simulated world whose scenario sets
 * the routes, the bodies and the command line's output. The usage cache and the account generation
 * are process-wide, so the cache tests clear the cache before they read. The `used` number in a
 * body tells which answer was served.
 */
#include "features/access/usage_state.hpp"

#include <gtest/gtest.h>

#include "base/places.hpp"
#include "features/access/model_credit.hpp"
#include "features/cloud/account_scope.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;

// `extra` is laid over the envelope, so a case can replace `contract` or add a key while the rest
// stays a valid document.
Json doc(const Json& quotas, const Json& extra = Json::object()) {
  Json d{{"contract", "local-read/1"}, {"kind", "cloud.usage"}, {"quotas", quotas}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}
// `ok` is true here because the read itself worked and there is simply no usage to show. A failed
// read has `ok` false instead, as in the command line test below.
Json unavailable(const Json& code) {
  return Json{{"ok", true}, {"available", false}, {"code", code}, {"quotas", Json::array()}};
}
Json row_of(const Json& record, const std::string& resource) {
  for (const auto& r : record["quotas"])
    if (r["resource"] == resource) return r;
  // A resource without a row gives JSON null, so it is the comparison on it that fails and not the
  // lookup.
  return nullptr;
}

TEST(UsageRecord, RefusesWhatIsNotAUsageDocument) {
  // A quota that parses, so that a case built on it is refused for the one thing it changes.
  const Json q{{"bus_messages", {{"limit", 10}, {"used", 1}}}};
  struct Case {
    std::string text;
    Json want;
  } cases[] = {
      {R"({"kind":"cloud.usage","quotas":{}})", unavailable(nullptr)},
      {doc(q, {{"contract", "local-read/2"}}).dump(), unavailable(nullptr)},
      {R"({"contract":"local-read/1","kind":"error","error":{"message":"x"}})", unavailable("internal")},
      {R"({"contract":"local-read/1","error":{"code":"unauthorized"}})", unavailable("unauthorized")},
      {doc(q, {{"features", {"chat"}}}).dump(), unavailable("not_offered")},
      {doc(q, {{"available", false}}).dump(), unavailable(nullptr)},
      {R"({"contract":"local-read/1","kind":"cloud.usage","usage":"x"})", unavailable(nullptr)},
      {doc({{"widgets", {{"limit", 1}, {"used", 0}}}}).dump(), unavailable(nullptr)},
      {doc(q, {{"schema", "ondrel.cloud.usage/v2"}}).dump(), unavailable(nullptr)},
      {"no json here", unavailable(nullptr)},
  };
  // An error without a code reads as `internal`, and an error object counts even when `kind` is
  // missing, as in the `unauthorized` row. A feature list that does not name usage gives
  // `not_offered`. A document whose one resource is unknown (`widgets`) has no row left and is
  // unavailable as a whole.
  for (const auto& c : cases) EXPECT_EQ(parse_cloud_usage(c.text), c.want) << c.text;

  // features {} passes; the top level wins over `usage` when it has quotas.
  Json both = doc(q, {{"features", Json::object()}, {"usage", {{"quotas", {}}}}});
  EXPECT_EQ(parse_cloud_usage(both.dump())["available"], true);
  // With no `quotas` at the top level, both the rows and the plan are read from `usage`. The text
  // before the JSON line is skipped.
  Json nested{{"contract", "local-read/1"}, {"kind", "cloud.usage"}, {"usage", {{"quotas", q}, {"plan", "team"}}}};
  EXPECT_EQ(parse_cloud_usage("log line\n" + nested.dump())["plan"], "team");
}

TEST(UsageRecord, RowsStatesPlanAndCredit) {
  // States follow from used against limit where the row gives none: 8 of 10 is `warn`, 7 of 10 is
  // `ok`, 12 of 10 is `full`, and 0 of 0 is `full` too. The unknown next step `beg` becomes null
  // and its row stays.
  Json quotas{{"model_credit_usd_micros", {{"limit", 0.4}, {"used", 0}}},
              {"storage_bytes", {{"limit", 10}, {"used", 8}}},
              {"transfer_bytes", {{"limit", 10}, {"used", 7}, {"reset_at", " 2026-01-01 "}, {"next_step", "top_up"}}},
              {"bus_messages", {{"limit", 10}, {"used", 12}, {"next_step", "beg"}}},
              {"private_vaults", {{"limit", 0}, {"used", 0}}},
              {"registered_instances", {{"limit", -3}, {"used", 2.5}, {"state", " warn "}}},
              {"connected_instances", {{"limit", -3.5}, {"used", 0}}}};
  // Each field has its own rule: 1.5 left rounds to 2, 250 percent is cut to 100, a limit of -4 is
  // kept and an allowance of -1 is dropped. The link is trimmed, and its host may be in upper
  // case.
  Json credit{{"left_usd_micros", 1.5},
              {"state", "soft"},
              {"used_pct", 250},
              {"limit_usd_micros", -4},
              {"allowance_usd_micros", -1},
              {"top_up_url", " https://CLOUD.ondrel.dev/billing "},
              {"left_agent_hours", 2.5}};
  Json r = parse_cloud_usage(
      doc(quotas, {{"plan", "Team"}, {"model_credit", credit}, {"gateway_base_url", "https://gw.example/v1"}}).dump());
  ASSERT_EQ(r["available"], true);
  // Plan names are matched with their case, so `Team` is unknown and reads as null.
  EXPECT_EQ(r["plan"], nullptr);
  EXPECT_EQ(r["read_only"], false);
  std::vector<std::string> order;
  for (const auto& row : r["quotas"]) order.push_back(row["resource"]);
  // Rows come in the record's own order and not the document's, where storage stands before the
  // instances. The credit quota and the one with limit -3.5 give no row.
  EXPECT_EQ(order, (std::vector<std::string>{"registered_instances", "private_vaults", "storage_bytes",
                                             "transfer_bytes", "bus_messages"}));
  // The limit -3 is raised to 0 and 2.5 used rounds to 3. The row's own state, trimmed, is kept
  // and not worked out from those numbers.
  EXPECT_EQ(row_of(r, "registered_instances"), Json({{"resource", "registered_instances"},
                                                     {"limit", 0},
                                                     {"used", 3},
                                                     {"reset_at", nullptr},
                                                     {"state", "warn"},
                                                     {"next_step", nullptr}}));
  EXPECT_EQ(row_of(r, "storage_bytes")["state"], "warn");
  EXPECT_EQ(row_of(r, "transfer_bytes")["state"], "ok");
  EXPECT_EQ(row_of(r, "transfer_bytes")["reset_at"], "2026-01-01");
  EXPECT_EQ(row_of(r, "transfer_bytes")["next_step"], "top_up");
  EXPECT_EQ(row_of(r, "bus_messages")["state"], "full");
  EXPECT_EQ(row_of(r, "bus_messages")["next_step"], nullptr);
  EXPECT_EQ(row_of(r, "private_vaults")["state"], "full");
  EXPECT_EQ(r["model_credit"], Json({{"left_usd_micros", 2},
                                     {"state", "soft"},
                                     {"left_agent_hours", 2.5},
                                     {"limit_usd_micros", -4},
                                     {"used_pct", 100},
                                     {"top_up_url", "https://CLOUD.ondrel.dev/billing"}}));
  EXPECT_EQ(r["gateway_base_url"], "https://gw.example/v1");

  // The plan `locked` is what turns `read_only` on. `warn` is a state for rows but not for the
  // credit, so the whole credit becomes null, and a gateway address without a host is null as
  // well.
  Json locked = parse_cloud_usage(doc(quotas, {{"plan", "locked"},
                                               {"model_credit", {{"left_usd_micros", 1}, {"state", "warn"}}},
                                               {"gateway_base_url", "https://"}})
                                      .dump());
  EXPECT_EQ(locked["read_only"], true);
  EXPECT_EQ(locked["model_credit"], nullptr);
  EXPECT_EQ(locked["gateway_base_url"], nullptr);
  EXPECT_EQ(
      parse_cloud_usage(doc(quotas, {{"model_credit", {{"left_usd_micros", 1}, {"state", "ok"}, {"used_pct", -5}}}})
                            .dump())["model_credit"]["used_pct"],
      0);
  // A whole percentage is brought into 0 to 100, as -5 above becomes 0, but a fractional one is
  // left out of the credit altogether.
  EXPECT_FALSE(
      parse_cloud_usage(doc(quotas, {{"model_credit", {{"left_usd_micros", 1}, {"state", "ok"}, {"used_pct", 40.5}}}})
                            .dump())["model_credit"]
          .contains("used_pct"));
}

// The command answers each form of the record as the read made it, key for
// key, without the gateway address.
TEST(UsageRecord, TheAnswerIsTheRecordAsMade) {
  // Holds the optional credit fields together, so that the writer has to give each one back in its
  // place. The negative amount left is legal and stays.
  Json full_credit{{"left_usd_micros", -7},
                   {"state", "hard"},
                   {"left_agent_hours", 1.0},
                   {"reset_at", "2026-02-01"},
                   {"limit_usd_micros", 9},
                   {"limit_agent_hours", 3},
                   {"allowance_usd_micros", 5},
                   {"topup_available_usd_micros", 0},
                   {"used_pct", 12},
                   {"top_up_url", "https://ondrel.dev/top-up"}};
  Json quotas{{"bus_messages", {{"limit", 10}, {"used", 1}, {"reset_at", "2026-02-01"}, {"next_step", "contact"}}},
              {"storage_bytes", {{"limit", 10}, {"used", 9}}}};
  // The records range from a full credit through one with just the required fields to none, then
  // the unavailable and the failed forms, since each has a different set of keys.
  const Json records[] = {
      parse_cloud_usage(doc(quotas, {{"plan", "enterprise"}, {"model_credit", full_credit}}).dump()),
      parse_cloud_usage(
          doc(quotas, {{"model_credit", {{"left_usd_micros", 1}, {"state", "ok"}}}, {"gateway_base_url", "https://g"}})
              .dump()),
      parse_cloud_usage(doc(quotas).dump()),
      unavailable(nullptr),
      unavailable("not_offered"),
      Json{{"ok", false}, {"available", false}, {"error", "ondrel was not found"}, {"quotas", Json::array()}},
      Json{{"ok", false}, {"available", false}, {"code", "account_changed"}, {"quotas", Json::array()}},
  };
  for (Json r : records) {
    // The answer is written while the record still has its gateway address, so it is the writer
    // that must leave it out. The comparison is on text, which makes key order count as well.
    const std::string written = record_text(usage_answer_of(r));
    r.erase("gateway_base_url");
    EXPECT_EQ(written, r.dump());
  }
}

TEST(UsageRecord, TopUpAndGatewayLinks) {
  EXPECT_TRUE(is_top_up_link("https://ondrel.dev/top-up?x=1"));
  // The host decides: the right name in the path of another host does not pass.
  EXPECT_FALSE(is_top_up_link("https://evil.example/ondrel.dev"));
  EXPECT_FALSE(is_top_up_link("http://ondrel.dev/"));
  EXPECT_FALSE(is_top_up_link("https://ondrel.dev/a b"));
  EXPECT_FALSE(is_top_up_link("https://ondrel.dev/a\\b"));
  // The link is 19 + 2040 = 2059 characters long and otherwise well formed, so its length alone
  // refuses it.
  EXPECT_FALSE(is_top_up_link("https://ondrel.dev/" + std::string(2040, 'a')));
}

Json usage_routes() {
  return Json::array(
      {{{"kind", "cloud.usage"}, {"method", "GET"}, {"path", "/v1/local/cloud/usage"}},
       {{"kind", "cloud.billing.credit"}, {"method", "GET"}, {"path", "/v1/local/cloud/billing/credit"}}});
}

// Goes through the command's own answer, so what the tests see has passed both the cache and the
// writer.
Json usage_answer_json(bool force) { return write_record(cloud_usage_answer(force)); }

Json usage_body(uint64_t used) {
  return doc({{"bus_messages", {{"limit", 100}, {"used", used}}}}, {{"gateway_base_url", "https://gw.example"}});
}

TEST(UsageCache, OneReadAMinuteForceAndAccountChangeReadAgain) {
  StandinWorld w;
  clear_usage_cache();
  w.scenario({{"routes", usage_routes()}, {"route_bodies", {{"cloud.usage", {{"body", usage_body(5).dump()}}}}}});
  Json first = usage_answer_json(false);
  EXPECT_EQ(first["quotas"][0]["used"], 5);
  EXPECT_FALSE(first.contains("gateway_base_url"));
  // The cached record keeps the address that the answer leaves out. This read is served from the
  // cache, so the request count below is still 1.
  EXPECT_EQ(cached_cloud_usage(false)["gateway_base_url"], "https://gw.example");
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/usage"), 1u);

  w.scenario({{"routes", usage_routes()}, {"route_bodies", {{"cloud.usage", {{"body", usage_body(6).dump()}}}}}});
  // The service already says 6, but the kept record still answers 5 until a forced read replaces
  // it.
  EXPECT_EQ(usage_answer_json(false)["quotas"][0]["used"], 5);
  EXPECT_EQ(usage_answer_json(true)["quotas"][0]["used"], 6);
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/usage"), 2u);

  // Another account is connected: the next call reads again.
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "a"}}, account_generation());
  // Whichever account was on record before, `a` followed by `b` is a change. It drops the cached
  // usage, so the unforced call makes the third request.
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "b"}}, account_generation());
  usage_answer_json(false);
  EXPECT_EQ(w.requests("GET", "/v1/local/cloud/usage"), 3u);
}

TEST(UsageCache, CommandLineFallbackAndFailuresAreNotKept) {
  StandinWorld w;
  clear_usage_cache();
  // No route: the command line answers.
  w.scenario({{"routes", Json::array()}, {"usage_cli", {{"out", "note\n" + usage_body(9).dump() + "\n"}}}});
  EXPECT_EQ(usage_answer_json(true)["quotas"][0]["used"], 9);
  auto runs = w.runs({"cloud", "usage", "--json"});
  ASSERT_EQ(runs.size(), 1u);
  // The tool is run with the home folder, or the root when there is none, as its project.
  EXPECT_EQ(runs[0]["env"]["ONDREL_PROJECT_ROOT"], home_dir_or_root());

  // Neither the service nor the tool: the read failed, and is not kept.
  clear_usage_cache();
  w.uninstall();
  // Without this the client could go on using what it had learned about the installed tool.
  testing::reset_client_caches();
  Json failed = usage_answer_json(false);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "Ondrel is not installed on this computer.");
  EXPECT_EQ(failed["quotas"], Json::array());
  w.install();
  testing::reset_client_caches();
  // The call is unforced, so a kept failure would have come back here; getting 9 shows that the
  // failure was not stored.
  EXPECT_EQ(usage_answer_json(false)["quotas"][0]["used"], 9);

  // A service answer without a body: the command line answers too.
  clear_usage_cache();
  w.scenario({{"routes", usage_routes()},
              {"route_bodies", {{"cloud.usage", {{"body", ""}}}}},
              {"usage_cli", {{"out", usage_body(8).dump() + "\n"}}}});
  EXPECT_EQ(usage_answer_json(true)["quotas"][0]["used"], 8);
}

// Resetting the scope moves the account generation, so a read through this function is overtaken
// while it runs, on the second attempt as well as the first.
Json account_read_moving() {
  reset_account_scope_for_tests();
  return Json{{"ok", true}};
}

TEST(UsageCache, AReadOvertakenTwiceByAccountChangesIsNotKept) {
  clear_usage_cache();
  auto w = read_usage_watched(account_read_moving);
  // The caller must not store this record: it says that the account changed and holds no usage of
  // either account.
  EXPECT_FALSE(w.cacheable);
  EXPECT_EQ(w.record,
            Json({{"ok", false}, {"available", false}, {"code", "account_changed"}, {"quotas", Json::array()}}));
}

TEST(ModelCredit, AnswerShapes) {
  struct Case {
    std::string body;
    bool status_ok;
    Json want;
  } cases[] = {
      {"   ", true, Json{{"ok", false}, {"code", "unknown"}, {"error", "Ondrel answered without a document."}}},
      {"<html>", true, Json{{"ok", false}, {"code", "unknown"}, {"error", "Ondrel answered without a document."}}},
      {R"({"kind":"cloud.billing.credit","company_billed":"true"})", true,
       Json{{"ok", true},
            {"plan", nullptr},
            {"company_billed", false},
            {"manage_billing", false},
            {"model_credit", nullptr},
            {"credit_topup", nullptr}}},
      {R"({"kind":"cloud.billing.credit"})", false, Json{{"ok", false}, {"code", "refused"}, {"error", ""}}},
      {R"({"kind":"error","error":{"code":"forbidden","message":"No."}})", true,
       Json{{"ok", false}, {"code", "forbidden"}, {"error", "No."}}},
      {"{\"kind\":\"error\",\"error\":{\"code\":\"forbidden\",\"message\":\"No\xff\"}}", false,
       Json{{"ok", false}, {"code", "forbidden"}, {"error", "No\uFFFD"}}},
      {R"({"kind":"cloud.usage"})", true,
       Json{{"ok", false}, {"code", "unknown"}, {"error", "Ondrel answered with something else."}}},
  };
  // A flag has to be a real boolean, so `"true"` reads as false. An error document keeps its own
  // code whatever the status says, a right document under a failed status is `refused`, and the
  // stray byte 0xFF comes out as U+FFFD so that the answer stays valid text.
  for (const auto& c : cases) EXPECT_EQ(write_record(model_credit_from_body(c.body, c.status_ok)), c.want) << c.body;

  StandinWorld w;
  w.scenario({{"routes", Json::array()}});
  EXPECT_EQ(write_record(read_model_credit()), Json({{"ok", false}, {"code", "not_offered"}, {"error", ""}}));
  Json billing{{"kind", "cloud.billing.credit"},
               {"plan", "team"},
               {"manage_billing", true},
               {"model_credit", {{"left_usd_micros", 5}}},
               {"credit_topup", nullptr}};
  w.scenario({{"routes", usage_routes()},
              {"route_bodies", {{"cloud.billing.credit", {{"status", 200}, {"body", billing.dump()}}}}}});
  // The routes have changed since the last read, so what the client knows of them has to go first.
  testing::reset_client_caches();
  Json got = write_record(read_model_credit());
  EXPECT_EQ(got["plan"], "team");
  EXPECT_EQ(got["manage_billing"], true);
  // The credit is handed on as it came; the missing `state` does not void it here.
  EXPECT_EQ(got["model_credit"], Json({{"left_usd_micros", 5}}));

  // A route that answers without a body offers no model credit.
  w.scenario(
      {{"routes", usage_routes()}, {"route_bodies", {{"cloud.billing.credit", {{"status", 200}, {"body", ""}}}}}});
  testing::reset_client_caches();
  // A blank body given straight to `model_credit_from_body` is `unknown`, as in the table above;
  // read through the route it becomes `not_offered`.
  EXPECT_EQ(write_record(read_model_credit()), Json({{"ok", false}, {"code", "not_offered"}, {"error", ""}}));
}

}  // namespace
}  // namespace ondrel
