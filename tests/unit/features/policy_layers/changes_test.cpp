/*
 * Checks how a change to a local policy rule is judged, sent and answered. check_policy_change
 * compares a ChangeRequest with a layers document and gives a sentence, a refusal object or leave
 * to send; its tests use documents built in memory. change_policy_rule makes the whole trip
 * against a StandinWorld, whose scenario decides which routes and commands exist and how they
 * fail, and whose log shows which way the change went.
 */
#include "features/policy_layers/changes.hpp"

#include <gtest/gtest.h>

#include "support/companion_test_support.hpp"

namespace ondrel::policy_layers {
namespace {

Json rule(const std::string& name, const std::string& match, const std::string& action) {
  return Json{{"name", name}, {"match", match}, {"action", action}};
}

// env is a security default kept among the project rules, logs a plain project rule and notes a
// personal one. A request must expect revision p1 or u1 to get past the revision check. The
// parameters change only the Cloud part.
Json layers(const std::string& cloud_state = "in_force", Json cloud_rules = Json::array(), bool covers = false) {
  Json sec = rule("env", ".env", "exclude");
  sec["id"] = "project:env";
  sec["origin"] = {{"level", "security_default"}};
  Json logs = rule("logs", "logs/**", "exclude");
  logs["id"] = "project:logs";
  logs["origin"] = {{"level", "project"}};
  Json mine = rule("notes", "notes/**", "pin");
  mine["id"] = "personal:notes";
  return Json{{"kind", "policies.layers"},
              {"cloud",
               {{"state", cloud_state},
                {"rules", std::move(cloud_rules)},
                {"covers_everything", covers},
                {"vault", "eng"},
                {"version", 3}}},
              {"project", {{"rules", Json::array({sec, logs})}, {"revision", "p1"}}},
              {"personal", {{"rules", Json::array({mine})}, {"revision", "u1"}}}};
}

// The sentence, or the refusal's reason, or "" when the change may be sent.
std::string outcome(const ChangeRequest& req, const Json& doc = layers()) {
  // The result holds a string, a Json or neither. A refusal is flattened to its reason, a colon
  // and its message, so the tables can compare plain text.
  auto r = check_policy_change(req, doc);
  if (auto* s = std::get_if<std::string>(&r)) return *s;
  if (auto* j = std::get_if<Json>(&r))
    return (*j)["refused"]["reason"].get<std::string>() + ": " + (*j)["refused"]["message"].get<std::string>();
  return "";
}

TEST(PolicyChanges, ChecksBeforeSending) {
  // The longest match accepted; one more character makes 513 and is refused.
  const std::string m512(512, 'a');
  struct Case {
    std::string level, op;
    Json rule;
    std::string want;
  };
  const Case cases[] = {
      {"cloud", "add", rule("x", "a", "exclude"),
       "policy.cloud_locked: Cloud rules are set in Ondrel; no local layer changes them"},
      {"project", "edit", Json{{"id", "cloud:no-secrets[0]"}},
       "policy.cloud_locked: Cloud rules are set in Ondrel; no local layer changes them"},
      {"team", "add", rule("x", "a", "exclude"), "The level is project or personal, not team."},
      {"project", "rename", rule("x", "a", "exclude"), "The change is add, edit or remove, not rename."},
      {"project", "add", Json{{"match", "a"}}, "The rule needs a name."},
      {"project", "remove", Json{{"id", "project:logs"}}, ""},
      {"project", "remove", Json{{"id", "personal:logs"}},
       "That rule belongs to the personal rules, not the project rules; change it there."},
      {"personal", "add", rule("env", "x", "include"),
       "policy.locked: env is a security default: it cannot be changed"},
      {"project", "add", rule(std::string(65, 'n'), "a", "exclude"),
       "A rule name is 1 to 64 characters of A-Z a-z 0-9 _ . -"},
      {"project", "add", rule("a b", "a", "exclude"), "A rule name is 1 to 64 characters of A-Z a-z 0-9 _ . -"},
      {"project", "add", rule("n", "/etc", "exclude"),
       "The match is relative to the project folder: no leading / or ./ and no .. segment."},
      {"project", "add", rule("n", "./x", "exclude"),
       "The match is relative to the project folder: no leading / or ./ and no .. segment."},
      {"project", "add", rule("n", "a/../b", "exclude"),
       "The match is relative to the project folder: no leading / or ./ and no .. segment."},
      {"project", "add", rule("n", "a\nb", "exclude"),
       "The match is a path pattern of 1 to 512 characters on one line."},
      {"project", "add", rule("n", m512, "exclude"), ""},
      {"project", "add", rule("n", m512 + "a", "exclude"),
       "The match is a path pattern of 1 to 512 characters on one line."},
      {"project", "add", rule("n", "a", ""), "The rule needs an action."},
      {"project", "add", Json{{"name", "n"}, {"match", "a"}, {"action", "audit"}, {"reason", std::string(513, 'r')}},
       "The reason is at most 512 characters."},
      {"project", "edit", rule("ghost", "a", "exclude"), "no project rule named ghost"},
      {"project", "add", rule("logs", "a", "exclude"), "a project rule named logs exists"},
      {"personal", "add", rule("see-logs", "logs/app/**", "include"),
       "policy.loosens_higher_layer: logs/app/** would let in files that the project rule logs (logs/**) keeps out"},
      {"personal", "add", rule("readme", "README.md", "include"),
       "policy.loosens_higher_layer: README.md would let in files that the project rule logs (logs/**) keeps out"},
      {"project", "add", rule("see-logs", "logs/app/**", "include"), ""},
      {"personal", "add", rule("docs", "docs/**", "include"), ""},
  };
  for (const auto& c : cases) {
    // The revision follows the level so that valid levels do not stop at the revision check; cloud
    // and team rows carry p1 and are answered for their level.
    ChangeRequest req{"/p", c.level, c.level == "personal" ? "u1" : "p1", c.op, c.rule};
    EXPECT_EQ(outcome(req), c.want) << c.level << " " << c.op << " " << c.rule.dump();
  }
}

TEST(PolicyChanges, RevisionAndCloudRefusals) {
  auto refusal = [](const ChangeRequest& req, const Json& doc) {
    auto r = check_policy_change(req, doc);
    return std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json();
  };
  // A changed revision names the new one.
  auto moved = refusal({"/p", "project", "p0", "add", rule("n", "a", "exclude")}, layers());
  // Comparing the whole text also fixes the key order and the explicit nulls. The rule has no id,
  // so rule_id is made from level and name: project and n give project:n.
  EXPECT_EQ(
      moved.dump(),
      R"({"level":"project","op":"add","rule_id":"project:n","applied":false,"revision":"p1","evidence":null,)"
      R"("checked":"app","refused":{"reason":"policy.revision_changed","layer":"project","rule":null,"origin":null,)"
      R"("message":"The rules changed since this list was read; check them and try again.","current_revision":"p1"}})");

  // The Cloud cannot be reached and covers everything: nothing changes.
  auto offline = refusal({"/p", "personal", "u1", "remove", Json{{"id", "personal:notes"}}},
                         layers("offline_last_known", Json::array(), true));
  // No Cloud rules are listed, so covers_everything alone causes the refusal and there is no rule
  // to name. The origin falls back to the Cloud's vault and version; key_id and issued_at are not
  // in the document and come out as null.
  EXPECT_EQ(offline["refused"]["reason"], "policy.cloud_unreachable");
  EXPECT_EQ(offline["refused"]["rule"], nullptr);
  EXPECT_EQ(offline["refused"]["origin"].dump(),
            R"({"level":"vault","vault":"eng","version":3,"key_id":null,"issued_at":null})");
  EXPECT_EQ(offline["refused"]["message"],
            "Cloud cannot be reached and this rule touches what its last rules cover; reconnect to change it.");

  // A covering rule gives its own origin, even when it has none.
  Json bare{{"id", "cloud:secrets[0]"}, {"match", "secrets/**"}, {"action", "exclude"}};
  auto unverified = refusal({"/p", "project", "p1", "add", rule("k", "secrets/keys/**", "exclude")},
                            layers("invalid", Json::array({bare})));
  EXPECT_EQ(unverified["refused"]["rule"], "cloud:secrets[0]");
  EXPECT_EQ(unverified["refused"]["origin"], nullptr);

  // A Cloud rule without a fixed folder keeps every loosening rule out, with the hint.
  Json pem{{"id", "cloud:pem[0]"}, {"match", "*.pem"}, {"action", "never_send"}, {"origin", {{"vault", "eng"}}}};
  Json doc = layers("in_force", Json::array({pem}));
  // With the Cloud in force the action decides: *.pem could match inside docs, so this include is
  // refused, while an exclude of the same folder passes at the end of the test.
  auto loose = refusal({"/p", "project", "p1", "add", rule("d", "docs/**", "include")}, doc);
  EXPECT_EQ(loose["refused"]["layer"], "cloud");
  EXPECT_EQ(loose["refused"]["message"], "docs/** would let in files that the Cloud rule for *.pem keeps out");
  add_any_folder_hint(loose, doc);
  EXPECT_TRUE(loose["hint"].get<std::string>().starts_with("The Cloud rule *.pem has no fixed folder"));
  EXPECT_EQ(outcome({"/p", "project", "p1", "add", rule("d", "docs/**", "exclude")}, doc), "");
}

TEST(PolicyChanges, CommandLineQuotesTheRule) {
  ChangeRequest req{"/home/a b", "personal", "r'1", "add",
                    Json{{"name", "n"}, {"match", "x"}, {"action", "exclude"}, {"reason", "it's $(secret)"}}};
  // Inside single quotes the shell expands nothing, so $(secret) stays text. A single quote in a
  // value closes the quoting, adds an escaped quote and opens it again: r'1 becomes 'r'\''1'.
  EXPECT_EQ(
      policy_change_line(req),
      "ondrel policy change --json --project-root '/home/a b' --level 'personal' --expected-revision 'r'\\''1' "
      "--op 'add' --rule '{\"name\":\"n\",\"match\":\"x\",\"action\":\"exclude\",\"reason\":\"it'\\''s $(secret)\"}'");
  // These three calls stop before the rule is judged, so an empty object will do. The folder /
  // exists, which lets the last two get as far as the revision, where empty and 129 characters are
  // treated alike.
  EXPECT_EQ(change_policy_rule({"/nonexistent", "project", "p1", "add", Json::object()}).error(),
            "The project folder is missing.");
  EXPECT_EQ(change_policy_rule({"/", "project", "", "add", Json::object()}).error(),
            "The layer's revision is missing: read the layers again.");
  EXPECT_EQ(change_policy_rule({"/", "project", std::string(129, 'r'), "add", Json::object()}).error(),
            "The layer's revision is missing: read the layers again.");
}

// The order matters: tests that want no change route take entry 0 alone, the layers read, which
// leaves the command line as the way to send a change.
const Json kPolicyRoutes = {
    {{"kind", "policies.layers"}, {"method", "GET"}, {"path", "/v1/local/policy/layers"}, {"params", {"project_root"}}},
    {{"kind", "policies.changed"}, {"method", "POST"}, {"path", "/v1/local/policy/change"}},
    {{"kind", "policies.history"},
     {"method", "GET"},
     {"path", "/v1/local/policy/history"},
     {"params", {"project_root"}}}};

TEST(PolicyChanges, SentThroughTheServiceOrTheCommandLine) {
  testing::StandinWorld w;
  const std::string root = w.mkdir("it's a project").string();
  const Json rule{{"name", "n"}, {"match", "x/**"}, {"action", "exclude"}, {"reason", "it's \"quoted\" $(no)"}};

  // The command line carries the rule whole, quotes and all.
  w.scenario({{"routes", Json::array({kPolicyRoutes[0]})},
              {"commands", {{"policy", Json::array({"layers", "change", "history"})}}},
              {"policies", Json::object()}});
  // The scenario offers the layers route but not the change route, and it names the change
  // command, so the change goes by the command line.
  auto cli = change_policy_rule({root, "project", "p1", "add", rule});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ((*cli)["applied"], true);
  Json logged;
  for (const auto& e : w.log())
    if (e.contains("policy_change")) logged = e["policy_change"];
  EXPECT_EQ(logged["via"], "cli");
  EXPECT_EQ(logged["rule"], rule);

  // The service takes the change but does not answer: not confirmed, not sent again.
  testing::StandinWorld v;
  v.scenario({{"routes", kPolicyRoutes},
              {"commands", {{"policy", Json::array({"layers", "change", "history"})}}},
              {"policies", {{"post_fault", "error"}}}});
  const std::string root2 = v.mkdir("p").string();
  auto posted = change_policy_rule({root2, "personal", "u1", "add", rule});
  ASSERT_TRUE(posted) << posted.error();
  // applied is null because the outcome is unknown. The call still returns a value, so a caller
  // has to look at unconfirmed and not just for an error.
  EXPECT_EQ(posted->dump(), R"({"applied":null,"unconfirmed":true,"level":"personal","op":"add"})");
  int changes = 0;
  for (const auto& e : v.log()) changes += e.contains("policy_change") && e["policy_change"]["via"] == "service";
  EXPECT_EQ(changes, 1);

  // A 404 with a local-read body: the route is not there after all, and the
  // command line takes the change.
  testing::StandinWorld g;
  g.scenario({{"routes", kPolicyRoutes},
              {"commands", {{"policy", Json::array({"layers", "change", "history"})}}},
              {"policies", {{"post_fault", "gone"}}}});
  auto gone = change_policy_rule({g.mkdir("p").string(), "project", "p1", "add", rule});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["applied"], true);
  std::vector<Json> vias;
  for (const auto& e : g.log())
    if (e.contains("policy_change")) vias.push_back(e["policy_change"]["via"]);
  // A single entry, from the command line: the post that got the 404 left no change in the log, so
  // falling back does not apply it twice.
  EXPECT_EQ(Json(vias), Json::array({"cli"}));

  // A refusal is answered before anything is sent.
  auto refused = change_policy_rule({root2, "project", "old", "add", rule});
  // A refusal comes back as a value with refused inside; error() is used for failures such as a
  // missing folder.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["refused"]["reason"], "policy.revision_changed");
  EXPECT_EQ(write_record(policy_history(root2))["doc"]["total"], 1);
  // A folder text holding a NUL is no folder, though the part before it is one.
  const std::string with_nul = root2 + std::string("\0x", 2);
  EXPECT_EQ(write_record(policy_history(with_nul)).dump(),
            R"({"available":false,"why":"The project folder is missing."})");
  EXPECT_EQ(change_policy_rule({with_nul, "personal", "u1", "add", rule}).error(), "The project folder is missing.");
}

// A command line that prints no answer object: its standard error, unless
// that holds only white space (Unicode's included), then its standard output.
TEST(PolicyChanges, CommandLineFailureText) {
  const Json rule{{"name", "n"}, {"match", "x/**"}, {"action", "exclude"}};
  struct Case {
    std::string err, want;
  };
  // The first text loses its error: prefix and its newline. The second holds only white space,
  // with the no-break space as C2 A0 in UTF-8, so the standard output is used, its newline trimmed
  // too.
  const Case cases[] = {
      {"error: the layer is locked\n", "the layer is locked"},
      {" \v\f\xc2\xa0\n", "no answer here"},
  };
  for (const auto& c : cases) {
    testing::StandinWorld w;
    w.scenario({{"routes", Json::array({kPolicyRoutes[0]})},
                {"commands", {{"policy", Json::array({"layers", "change", "history"})}}},
                {"policies", {{"change_stdout", "no answer here\n"}, {"change_stderr", c.err}}}});
    auto got = change_policy_rule({w.mkdir("p").string(), "project", "p1", "add", rule});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << Json(c.err).dump();
  }
}

}  // namespace
}  // namespace ondrel::policy_layers
