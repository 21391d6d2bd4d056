// The team's cloud computers: the list answer in each of its cases, the
// records and their limits, the checks of a change, the billing terms, and
// the list, create with confirmation, start and stop through the companion
// stand-in's daemon.
#include "features/remote_setup/computers.hpp"

#include <gtest/gtest.h>

#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

// Builds the service's list of routes from pairs of method and path. A lowercase "get" on the list
// path gets the kind of the list; every other pair gets the kind of an acknowledgement, even a
// "GET".
Json caps(std::initializer_list<std::pair<const char*, const char*>> routes) {
  Json list = Json::array();
  for (const auto& [method, path] : routes)
    list.push_back({{"kind", std::string(path) == "/v1/local/cloud/computers" && std::string(method) == "get"
                                 ? "cloud.computers"
                                 : "cloud.computer.ack"},
                    {"path", path},
                    {"method", method}});
  return Json{{"routes", list}};
}

TEST(CloudComputers, AnswersOfTheRead) {
  // Offers the list and stop but neither create nor start, hence the verbs expected below.
  Json c = caps({{"get", "/v1/local/cloud/computers"}, {"POST", "/v1/local/cloud/computers/{id}/stop"}});
  Json verbs{{"create", false}, {"start", false}, {"stop", true}};

  // No reply at all gives "no_answer" and carries no verbs, unlike the replies below.
  EXPECT_EQ(computers_answer(c, std::nullopt), (Json{{"ok", false},
                                                     {"offered", true},
                                                     {"code", "no_answer"},
                                                     {"error", "Ondrel did not answer. Try again in a moment."},
                                                     {"computers", Json::array()}}));
  // The kind is right but the contract is another one, so the answer counts as unreadable; the
  // verbs are still filled in, as they come from the routes.
  auto other_contract = computers_answer(c, R"({"contract": "local-read/2", "kind": "cloud.computers"})");
  EXPECT_EQ(other_contract["code"], "internal");
  EXPECT_EQ(other_contract["error"], "Ondrel answered something the app cannot read.");
  EXPECT_EQ(other_contract["verbs"], verbs);
  // An error in the known contract passes on the service's own code and message.
  auto refused = computers_answer(
      c, R"({"contract": "local-read/1", "kind": "error", "error": {"code": "forbidden", "message": "Not yours."}})");
  EXPECT_EQ(refused, (Json{{"ok", false},
                           {"offered", true},
                           {"code", "forbidden"},
                           {"error", "Not yours."},
                           {"computers", Json::array()},
                           {"verbs", verbs}}));
  // A readable reply of another kind is no error: it means the list is not offered.
  auto other_kind = computers_answer(c, R"({"contract": "local-read/1", "kind": "cloud.other"})");
  EXPECT_EQ(other_kind, (Json{{"ok", true}, {"offered", false}, {"computers", Json::array()}, {"verbs", verbs}}));

  // The first six of 70 entries have no name and are dropped, which leaves c6 to c69, exactly 64.
  // Were the list cut to 64 before the dropping, 58 would remain and c69 would be missing.
  Json entries = Json::array();
  for (int i = 0; i < 70; ++i)
    entries.push_back(i < 6 ? Json{{"id", "x"}, {"state", "running"}}
                            : Json{{"id", "c" + std::to_string(i)}, {"name", "n"}, {"state", "running"}});
  // "available" is a string here; anything but a real boolean must not read as true, so false is
  // expected.
  Json doc{{"contract", "local-read/1"}, {"kind", "cloud.computers"}, {"available", "yes"}, {"computers", entries}};
  auto list = computers_answer(c, doc.dump());
  EXPECT_EQ(list["available"], false);
  ASSERT_EQ(list["computers"].size(), 64u);
  EXPECT_EQ(list["computers"].back()["id"], "c69");
}

// A wrong type in an optional field costs that field, while a wrong type in the name costs the
// whole record.
TEST(CloudComputers, RecordsKeepOnlyWhatReads) {
  auto c = read_cloud_computer(Json::parse(R"({"id": "c1", "name": "box", "state": "running", "role": "general",
    "scope": {"kind": "team", "team": 3}, "price": {"usd_per_hour": 0},
    "balance": {"usd": "5", "state": 3, "free_hours_left": 2, "usd_per_hour": -1}, "extra": true})"));
  ASSERT_TRUE(c);
  // Comparing the dumped text also fixes the order of the keys and the form of the numbers. The
  // numeric team, the balance's text amount and its negative rate become null, zero stays a valid
  // price, and "extra" is gone.
  EXPECT_EQ(
      c->dump(),
      R"({"id":"c1","name":"box","state":"running","role":"general","scope":{"kind":"team","team":null},)"
      R"("price":{"usd_per_hour":0.0},"balance":{"usd":null,"state":null,"free_hours_left":2.0,"usd_per_hour":null}})");
  // A negative hourly price removes the whole price object, whereas in the balance it leaves a
  // null.
  auto negative = read_cloud_computer(
      Json::parse(R"({"id": "c", "name": "n", "state": "s", "price": {"usd_per_hour": -1}})"));
  EXPECT_FALSE(negative->contains("price"));
  EXPECT_FALSE(read_cloud_computer(Json::parse(R"({"id": "c", "name": 1, "state": "s"})")));
  // The method is matched in any letter case, so "post" offers a write. The "GET" route below does
  // not, although caps gives it the acknowledgement's kind.
  EXPECT_TRUE(offers_computer_write(caps({{"post", "/v1/local/cloud/computers"}}), "/v1/local/cloud/computers"));
  EXPECT_FALSE(offers_computer_write(caps({{"GET", "/v1/local/cloud/computers/x"}}), "/v1/local/cloud/computers/x"));
}

// Gives the refusal sentence, or an empty string when a request was built.
std::string refusal(const ComputerWriteArgs& a) {
  auto r = computer_write_request(a);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(CloudComputers, ChangesCheckedBeforeSending) {
  const std::string rule = "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit.";
  const std::string good_id = "req_0123456789abcdef0123456789abcdef";
  // The arguments are the action, computer id, name, role, request id and the confirmation. An
  // empty refusal means that the change is accepted.
  struct Case {
    ComputerWriteArgs args;
    std::string refusal;
  } cases[] = {
      {{"start", "c1", {}, {}, "req_123", false}, "The request id is not valid."},
      {{"start", "c1", {}, {}, "req.12345", false}, "The request id is not valid."},
      {{"Start", "c1", {}, {}, good_id, false}, "Unknown action."},
      {{"start", {}, {}, {}, good_id, false}, "The computer's id is not valid."},
      {{"stop", std::string(65, 'a'), {}, {}, good_id, false}, "The computer's id is not valid."},
      {{"stop", "c\xC3\xAA", {}, {}, good_id, false}, "The computer's id is not valid."},
      {{"start", "c1", {}, {}, "req_12345678\xAA", false}, "The request id is not valid."},
      {{"create", {}, {}, {}, good_id, false}, rule},
      {{"create", {}, "box", "gpu", good_id, false}, "Unknown role."},
      {{"create", {}, "Box", {}, good_id, false}, rule},
      {{"create", {}, "-box", {}, good_id, false}, rule},
      {{"create", {}, std::string(32, 'a'), {}, good_id, false}, rule},
      {{"create", {}, "computer", {}, good_id, false}, ""},
  };
  // Some rows sit just past a limit: an id of 65 characters, or a name of 32 where 31 are allowed.
  // Others hold bytes above 127, which must not pass as letters in any locale.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.refusal) << c.args.action << " " << c.args.name.value_or("");

  // A tamber_host needs no name and gets "tamber-host", while the plain create without a name was
  // refused above. The confirmation goes out as "yes".
  auto host = std::get<ComputerWriteRequest>(computer_write_request({"create", {}, {}, "tamber_host", good_id, true}));
  EXPECT_EQ(host.body.dump(),
            R"({"request_id":")" + good_id + R"(","name":"tamber-host","role":"tamber_host","yes":true})");
  // The path keeps its "{id}" placeholder, and without a confirmation the body has no "yes" key at
  // all.
  auto start = std::get<ComputerWriteRequest>(computer_write_request({"start", "c1", {}, {}, good_id, false}));
  EXPECT_EQ(start.path_template, "/v1/local/cloud/computers/{id}/start");
  EXPECT_EQ(start.body.dump(), R"({"request_id":")" + good_id + R"("})");
}

TEST(CloudComputers, TermsAndAcknowledgements) {
  // "billing" fills the basis, and "balance_usd" stands in for a top-up amount that is not given,
  // so 12 comes out as 12.0.
  auto terms = read_billing_terms(Json::parse(R"({"billing": "billed", "usd_per_hour": 0.5, "balance_usd": 12})"));
  EXPECT_EQ(terms.dump(),
            R"({"basis":"billed","usd_per_hour":0.5,"free_hours_left":null,"topup_usd":12.0,"topup_state":null})");
  // A "topup_usd" that is present but null stays null and does not fall back to the balance. With
  // both "basis" and "billing" given, "billing" wins.
  auto null_topup = read_billing_terms(
      Json::parse(R"({"topup_usd": null, "balance_usd": 12, "basis": "paid", "billing": "free"})"));
  EXPECT_TRUE(null_topup["topup_usd"].is_null());
  EXPECT_EQ(null_topup["basis"], "free");

  // The details of the error become the terms that a person can be shown before confirming.
  auto confirm = read_computer_ack(
      R"({"contract": "local-read/1", "kind": "error", "error": {"code": "confirmation_required",
    "message": "Costs money.", "details": {"billing": "billed", "usd_per_hour": 0.5}}})");
  EXPECT_EQ(confirm["code"], "confirmation_required");
  EXPECT_EQ(confirm["terms"]["usd_per_hour"], 0.5);
  // With no details there are no terms to agree to, so the same service code turns into
  // "needs_person".
  auto person = read_computer_ack(
      R"({"contract": "local-read/1", "error": {"code": "confirmation_required", "message": "m"}})");
  EXPECT_EQ(person["code"], "needs_person");
  EXPECT_FALSE(person.contains("terms"));
  // Fields the acknowledgement leaves out are present as null, so a reader finds the same keys
  // each time.
  auto done = read_computer_ack(
      R"({"contract": "local-read/1", "kind": "cloud.computer.ack", "action": "stop", "id": "c1"})");
  EXPECT_EQ(done.dump(), R"({"ok":true,"action":"stop","id":"c1","name":null,"state":null,"billing":null})");
  // "sent" is true because a reply came back: the change had gone out, even though its result
  // cannot be read.
  auto other = read_computer_ack(R"({"contract": "local-read/1", "kind": "cloud.other"})");
  EXPECT_EQ(other, (Json{{"ok", false},
                         {"code", "internal"},
                         {"error", "Ondrel answered something the app cannot read."},
                         {"sent", true}}));
}

TEST(CloudComputersWithService, ListCreateConfirmStartStop) {
  testing::StandinWorld w;
  // There is no route for start, which the refusal further down depends on.
  Json routes = Json::array(
      {{{"kind", "cloud.computers"}, {"method", "GET"}, {"path", "/v1/local/cloud/computers"}},
       {{"kind", "cloud.computer.ack"}, {"method", "POST"}, {"path", "/v1/local/cloud/computers"}},
       {{"kind", "cloud.computer.ack"}, {"method", "POST"}, {"path", "/v1/local/cloud/computers/{id}/stop"}}});
  w.scenario({{"routes", routes},
              {"computer_price", 0.5},
              {"computers", Json::array({{{"id", "c1"}, {"name", "old"}, {"state", "stopped"}}})}});
  auto list = list_cloud_computers();
  EXPECT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["available"], true);
  EXPECT_EQ(list["verbs"], (Json{{"create", true}, {"start", false}, {"stop", true}}));
  ASSERT_EQ(list["computers"].size(), 1u);

  // The same request id is used for the question and for the confirmed create.
  const std::string rid = "req_0123456789abcdef";
  // The first create has no confirmation, so the answer is the price and the list still holds one
  // computer. The second differs just in the confirmation and creates it.
  auto ask = write_cloud_computer({"create", {}, "box", {}, rid, false});
  EXPECT_EQ(ask["code"], "confirmation_required") << ask.dump();
  EXPECT_EQ(ask["terms"]["usd_per_hour"], 0.5);
  EXPECT_EQ(list_cloud_computers()["computers"].size(), 1u);
  auto made = write_cloud_computer({"create", {}, "box", {}, rid, true});
  EXPECT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["name"], "box");
  EXPECT_EQ(made["billing"]["basis"], "billed");

  // Refused although it is confirmed, because the routes offer no start; "sent" is false, so
  // nothing reached the service.
  auto start = write_cloud_computer({"start", "c1", {}, {}, rid, true});
  EXPECT_EQ(start, (Json{{"ok", false},
                         {"code", "not_offered"},
                         {"sent", false},
                         {"error", "This Ondrel cannot do this yet. It comes with a Ondrel update."}}));
  // "c-2" is the computer created above, listed second after c1. Stopping needs no confirmation.
  auto stop = write_cloud_computer({"stop", "c-2", {}, {}, rid, false});
  EXPECT_EQ(stop["ok"], true) << stop.dump();
  EXPECT_EQ(stop["state"], "stopped");
  auto after = list_cloud_computers()["computers"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["state"], "stopped");

  w.scenario({{"routes", Json::array()}});
  // The earlier answers offered these routes, so the client's caches are cleared before the list
  // is read under the new scenario.
  testing::reset_client_caches();
  EXPECT_EQ(list_cloud_computers(), computers_not_offered());
}

// A reply that came but is not the service's answer is unreadable, told
// apart from no reply, and still says what the service offers.
TEST(CloudComputersWithService, RepliesThatDoNotRead) {
  // The list has to be offered for its reply to be read at all; stop is the one change offered,
  // and it must show in the verbs of every case.
  Json routes = Json::array(
      {{{"kind", "cloud.computers"}, {"method", "GET"}, {"path", "/v1/local/cloud/computers"}},
       {{"kind", "cloud.computer.ack"}, {"method", "POST"}, {"path", "/v1/local/cloud/computers/{id}/stop"}}});
  struct Case {
    int status;
    const char* body;
  };
  testing::StandinWorld w;
  // The rows are a wrong contract, a missing contract, a server error in plain text and an empty
  // body. The empty one still counts as a reply, so it must give "internal" and not "no_answer".
  for (const auto& c : std::vector<Case>{{200, R"({"contract": "local-read/2", "kind": "cloud.computers"})"},
                                         {200, R"({"kind": "cloud.computers", "computers": []})"},
                                         {500, "Internal Server Error"},
                                         {200, ""}}) {
    SCOPED_TRACE(c.body);
    w.scenario({{"routes", routes}, {"route_bodies", {{"cloud.computers", {{"status", c.status}, {"body", c.body}}}}}});
    EXPECT_EQ(list_cloud_computers(), (Json{{"ok", false},
                                            {"offered", true},
                                            {"code", "internal"},
                                            {"error", "Ondrel answered something the app cannot read."},
                                            {"computers", Json::array()},
                                            {"verbs", {{"create", false}, {"start", false}, {"stop", true}}}}));
  }
}

}  // namespace
}  // namespace ondrel
