/*
 * Checks how the tool's printed output becomes the status object that callers receive. The output
 * is one text: a JSON answer, then optionally a marker line and the human-readable form, and
 * build_cloud_status merges the two parts. Output without a usable answer becomes a small failure
 * object instead. Helpers for the account identity, the cloud origin and the human lines are also
 * checked alone, and a vault lookup shared by the whole process can change the project part.
 */
#include "features/cloud/status_object.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace {

const std::string kMarker = "\n@@ONDREL-CLOUD-HUMAN@@\n";

// An empty human text leaves the marker out as well, so those cases test an answer that stands
// alone.
Json status_of(const std::string& answer, const std::string& human = "") {
  return build_cloud_status(human.empty() ? answer : answer + kMarker + human);
}

// The error is the first line with something to say, trimmed and cut to 240 characters, so 300
// become 240. In the last case the marker and the blank line are passed over and the workspace
// line is reported.
TEST(CloudStatusObject, FailureObjectCarriesTheFirstLine) {
  struct Case {
    std::string output, error;
  } cases[] = {
      {"", "no answer"},
      {"  plain words here  \n", "plain words here"},
      {std::string(300, 'x'), std::string(240, 'x')},
      {"@@ONDREL-CLOUD-HUMAN@@\n\nWorkspace: Acme\n", "Workspace: Acme"},
  };
  for (const auto& c : cases) {
    Json s = build_cloud_status(c.output);
    // The whole object is compared, so a failure carries these two members and none of the success
    // members.
    EXPECT_EQ(s, (Json{{"ok", false}, {"error", c.error}})) << c.output;
  }
}

// An answer that says nothing still yields the full set of members, so a reader can rely on each
// key being there. A new member has to be added to this list at its exact place.
TEST(CloudStatusObject, EmptyAnswerHasEveryMemberInOrder) {
  Json s = build_cloud_status("{}");
  const std::vector<std::string> order = {"ok",
                                          "available",
                                          "connected",
                                          "workspace",
                                          "org",
                                          "person",
                                          "person_email",
                                          "instance",
                                          "instance_id",
                                          "account",
                                          "plan",
                                          "plan_line",
                                          "rights",
                                          "last_contact",
                                          "metrics_sharing",
                                          "metrics_team",
                                          "metrics_rule_off",
                                          "web_url",
                                          "cloud",
                                          "cloud_url",
                                          "team_stop",
                                          "team_stop_released",
                                          "may_stop",
                                          "may_release",
                                          "team_stop_unknown",
                                          "team_stop_waiting",
                                          "team_stop_offered",
                                          "role",
                                          "org_slug",
                                          "company_admin",
                                          "project",
                                          "contract",
                                          "capture",
                                          "checked_at"};
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, order);
  EXPECT_EQ(s["ok"], true);
  // These flags default to false, while the text and object members checked further down default
  // to null.
  for (const char* k :
       {"available", "connected", "company_admin", "team_stop_unknown", "team_stop_waiting", "team_stop_offered"})
    EXPECT_EQ(s[k], false) << k;
  EXPECT_EQ(s["rights"], Json::array());
  EXPECT_TRUE(s["checked_at"].is_number_unsigned());
  // The bound only fits a clock in milliseconds; the same time in seconds would be a thousand
  // times smaller and fail.
  EXPECT_GT(s["checked_at"].get<uint64_t>(), 1'600'000'000'000ull);
  for (const char* k : {"workspace", "plan", "project", "cloud", "team_stop", "capture", "account"})
    EXPECT_TRUE(s[k].is_null()) << k;
}

// The warning line before the JSON is skipped. Of two human lines with the same label the first
// wins, and an indented label is not read, which is why plan_line stays null.
TEST(CloudStatusObject, MembersFromAnswerAndHumanText) {
  Json s = status_of(
      R"(warning: slow
{"available":true,"connected":true,"org":{"name":"Org Name","slug":"acme","role":"admin"},
 "user":{"display_name":"Ada","email":"ada@example.org"},"plan":"team","url":"HTTPS://user@Cloud.Example:8443/x?y",
 "rights":["a",3,"b"],"metrics_v2":{"sharing":{"state":"on","policy":{"value":false}}},
 "org_settings":{"metrics_upload":true},"company":{"admin":true},"contract":"local-read/1"})",
      "Workspace: Human WS\nWorkspace: second\n Plan: indented\nRights: x, y\n"
      "Last contact:\nProject: app \xE2\x86\x92 acme/app (shared)\nCapture gate: 40 considered, 12 captured\n");
  // The human line wins over the organisation's name for the workspace, while org still takes the
  // name from the answer.
  EXPECT_EQ(s["workspace"], "Human WS");
  EXPECT_EQ(s["org"], "Org Name");
  EXPECT_EQ(s["person"], "Ada");
  EXPECT_EQ(s["plan"], "Team");
  EXPECT_TRUE(s["plan_line"].is_null());
  // The number 3 is dropped because only strings are kept as rights.
  EXPECT_EQ(s["rights"], Json::array({"a", "b"}));  // the answer's array wins over the human line
  // A label with nothing after it gives an empty text, which differs from the null of a missing
  // line.
  EXPECT_EQ(s["last_contact"], "");
  EXPECT_EQ(s["metrics_rule_off"], "org");
  EXPECT_EQ(s["metrics_team"], true);
  EXPECT_EQ(s["web_url"], "HTTPS://user@Cloud.Example:8443/x?y");
  // The origin is the address in lower case without the user, path and query, but with the port.
  // web_url above keeps the text as it was sent.
  EXPECT_EQ(s["cloud"], "https://cloud.example:8443");
  EXPECT_EQ(s["role"], "admin");
  EXPECT_EQ(s["org_slug"], "acme");
  EXPECT_EQ(s["company_admin"], true);
  EXPECT_EQ(s["project"], (Json{{"name", "app"}, {"shared", true}, {"vault", "acme/app"}}));
  EXPECT_EQ(s["contract"], "local-read/1");
  EXPECT_EQ(s["capture"]["considered"], 40);
}

TEST(CloudStatusObject, PlanRightsAndProjectLines) {
  struct Case {
    std::string answer, human;
    Json plan, rights, project;
  } cases[] = {
      {R"({"plan":"none"})", "Plan: Pro \xC2\xB7 renews soon\n", "Pro", Json::array(), nullptr},
      {R"({"plan":"\u00dfeta"})", "", "SSeta", Json::array(), nullptr},
      {R"({"plan":"\u00e9lan"})", "", "\xC3\x89lan", Json::array(), nullptr},
      {R"({"plan":""})", "", nullptr, Json::array(), nullptr},
      {R"({"rights":[]})", "Rights: a, b\n", nullptr, Json::array(), nullptr},
      {R"({})", "Rights: read, write, not one,\n", nullptr, Json::array({"read", "write"}), nullptr},
      {R"({})", "Project: app \xE2\x86\x92 (shared)\n", nullptr, Json::array(),
       Json{{"name", "app"}, {"shared", false}, {"vault", nullptr}, {"waiting", false}, {"note", "(shared)"}}},
      {R"({})", "Project: app\n", nullptr, Json::array(),
       Json{{"name", "app"}, {"shared", false}, {"vault", nullptr}, {"waiting", false}, {"note", ""}}},
      {R"({})", "Project: app \xE2\x86\x92 waiting for your yes in the browser\n", nullptr, Json::array(),
       Json{{"name", "app"},
            {"shared", false},
            {"vault", nullptr},
            {"waiting", true},
            {"note", "waiting for your yes in the browser"}}},
  };
  for (const auto& c : cases) {
    Json s = status_of(c.answer, c.human);
    EXPECT_EQ(s["plan"], c.plan) << c.answer << c.human;
    EXPECT_EQ(s["rights"], c.rights) << c.answer << c.human;
    EXPECT_EQ(s["project"], c.project) << c.answer << c.human;
  }
  // Neither the 25-letter label nor the one starting with a brace is read as a label, yet the
  // Workspace line after them still is. The brace in the human text does not disturb the answer
  // either.
  Json s = status_of("{}", std::string(25, 'L') + ": long\n{x: brace\nWorkspace:\n");
  EXPECT_EQ(s["workspace"], "");
  EXPECT_EQ(human_status_values(std::string(25, 'L') + ": v\n{x: v\n").size(), 0u);
}

// For an inactive stop with a fresh cache, an age of 900 is still believed and 901 makes the state
// unknown. An age too large for 64 bits counts as too old, not as absent. An active stop is shown
// even from a stale cache at 5000, but not when the cache is missing. In the details a blank name
// and a negative generation become null, and a reason of 600 characters is cut to 500.
TEST(CloudStatusObject, TeamStopStates) {
  struct Case {
    std::string team_stop;
    bool unknown, waiting, offered;
    // While the state is unknown all three are null, even if the answer carried a generation or
    // may_stop.
    Json stop, released, may_stop;
  } cases[] = {
      {"null", true, true, true, nullptr, nullptr, nullptr},
      {"", false, false, false, nullptr, nullptr, nullptr},
      {R"({"active":false,"cache":"fresh","age_s":900,"generation":7,"may_stop":true})", false, false, true, nullptr, 7,
       true},
      {R"({"active":false,"cache":"fresh","age_s":901,"generation":7})", true, false, true, nullptr, nullptr, nullptr},
      {R"({"active":false,"cache":"fresh","age_s":99999999999999999999,"generation":7})", true, false, true, nullptr,
       nullptr, nullptr},
      // Only plain digits make an integer: with an exponent or a fraction the age is no integer at all.
      {R"({"active":false,"cache":"fresh","age_s":1e20,"generation":7})", false, false, true, nullptr, 7, nullptr},
      {R"({"active":false,"cache":"fresh","age_s":20000000000000000000.5,"generation":7})", false, false, true, nullptr,
       7, nullptr},
      {R"({"active":false,"cache":"fresh","age_s":1e20,"by":{"age_s":20000000000000000000},"generation":7})", false,
       false, true, nullptr, 7, nullptr},
      {R"({"active":false,"cache":"old","generation":7})", true, false, true, nullptr, nullptr, nullptr},
      {R"({"active":true,"cache":"missing","may_stop":true})", true, true, true, nullptr, nullptr, nullptr},
      {R"({"active":true,"cache":"stale","age_s":5000,"since":"2026-01-01","by":{"display_name":"Bo"},
           "reason":"  deploy  ","generation":-1,"may_stop":false})",
       false, false, true, Json{{"since", "2026-01-01"}, {"by", "Bo"}, {"reason", "deploy"}, {"generation", nullptr}},
       nullptr, false},
      {R"({"active":true,"by":"   ","reason":")" + std::string(600, 'r') + R"("})", false, false, true,
       Json{{"since", nullptr}, {"by", nullptr}, {"reason", std::string(500, 'r')}, {"generation", nullptr}}, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // An empty case leaves the member out, and nothing is offered. The text "null" sends the
    // member with no value, which is offered but unknown and waiting.
    Json s = build_cloud_status(c.team_stop.empty() ? "{}" : R"({"team_stop":)" + c.team_stop + "}");
    EXPECT_EQ(s["team_stop_unknown"], c.unknown) << c.team_stop;
    EXPECT_EQ(s["team_stop_waiting"], c.waiting) << c.team_stop;
    EXPECT_EQ(s["team_stop_offered"], c.offered) << c.team_stop;
    EXPECT_EQ(s["team_stop"], c.stop) << c.team_stop;
    EXPECT_EQ(s["team_stop_released"], c.released) << c.team_stop;
    EXPECT_EQ(s["may_stop"], c.may_stop) << c.team_stop;
  }
}

TEST(CloudStatusObject, AccountIdentityIsHashedAndOrdered) {
  // Without a connection there is no identity, even when a slug is present; a slug of blanks
  // counts as none.
  EXPECT_FALSE(account_identity(Json::parse(R"({"connected":false,"org_slug":"acme"})")));
  EXPECT_FALSE(account_identity(Json::parse(R"({"connected":true,"org":{"slug":"   "}})")));
  auto slug = account_identity(Json::parse(R"({"connected":true,"org":{"slug":"acme"}})"));
  ASSERT_TRUE(slug);
  // Account texts already recorded hold exactly these digits.
  EXPECT_EQ(*slug, "s=1ec98564d44c");
  // The same value trimmed gives the same part; all four parts in i, o, s, u order.
  auto all = account_identity(Json::parse(
      R"({"connected":true,"person":{"id":"p"},"org_slug":" acme ","org_id":"o1","instance":{"id":"i1"}})"));
  ASSERT_TRUE(all);
  // Only the order of the parts is checked here. The slug part must equal the one computed alone,
  // although this slug has spaces around it and sits in a different member.
  EXPECT_EQ(all->substr(0, 2), "i=");
  EXPECT_NE(all->find(";o="), std::string::npos);
  EXPECT_NE(all->find(";" + *slug + ";u="), std::string::npos);
  EXPECT_EQ(build_cloud_status(R"({"connected":true,"org_slug":"acme"})")["account"], *slug);
}

TEST(CloudStatusObject, CloudOriginAndVaultStep) {
  EXPECT_EQ(cloud_origin(" HTTPS://a:b@Host.Example:8/p#f "), "https://host.example:8");
  EXPECT_FALSE(cloud_origin("host.example"));
  EXPECT_FALSE(cloud_origin("https:///path"));
  // Taking the origin of an origin changes nothing, so a stored value can be passed through again.
  EXPECT_EQ(cloud_origin(*cloud_origin("https://x.example/y")), "https://x.example");

  const std::string answer = R"({"url":"https://one.example"})";
  const std::string human = "Project: app \xE2\x86\x92 acme/app (shared)\n";
  EXPECT_EQ(status_of(answer, human)["project"]["shared"], true);  // no store: unchanged
  // The lookup knows one vault and places it at two.example. The answer comes from one.example, so
  // the project is reported as foreign: the vault name moves to that member and shared turns
  // false.
  set_vault_cloud_lookup([](const std::string& v) -> std::optional<std::string> {
    if (v == "acme/app") return std::string("https://two.example");
    return std::nullopt;
  });
  Json foreign = status_of(answer, human)["project"];
  EXPECT_EQ(foreign, (Json{{"name", "app"},
                           {"shared", false},
                           {"vault", nullptr},
                           {"cloud", "https://two.example"},
                           {"waiting", false},
                           {"foreign", "acme/app"},
                           {"note", "belongs to another account"}}));
  // Now the answer's cloud matches the one the lookup returns, so the vault and the shared flag
  // stay and the cloud is added.
  Json own = status_of(R"({"url":"https://two.example"})", human)["project"];
  EXPECT_EQ(own, (Json{{"name", "app"}, {"shared", true}, {"vault", "acme/app"}, {"cloud", "https://two.example"}}));
  // The lookup outlives this test unless it is cleared, and would change project results
  // elsewhere. The checks above are EXPECTs, which do not return early, so a failed one still
  // reaches this line.
  set_vault_cloud_lookup(nullptr);
}

}  // namespace
}  // namespace ondrel
