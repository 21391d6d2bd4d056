#include "features/intel/provider_connect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::intel {
namespace {

using testing::StandinWorld;

// Folds both outcomes into one text, so a single table can hold them; the prefix keeps an accepted
// text from passing for a refusal.
std::string refusal(const std::string& id, const std::vector<SettingPair>& pairs) {
  auto r = provider_settings(id, pairs);
  return r ? "(accepted) " + r->text : r.error();
}

TEST(ProviderSettingsRules, ChecksEveryPairStrictly) {
  std::string wide;
  // This makes 4096 characters in 8192 bytes. It is accepted below while 4097 plain letters are
  // refused, so the limit counts characters and not bytes.
  for (int i = 0; i < 4096; ++i) wide += "\xc3\xa9";
  struct Case {
    std::string id;
    std::vector<SettingPair> pairs;
    std::string said;
  };
  const std::vector<Case> cases{
      {"bitbucket", {{"X", "y"}}, "bitbucket is not connected from the app."},
      {"github", {}, "No setting to save."},
      {"github", {{"GITHUB_TOKEN", "a"}, {"GITHUB_TOKEN", "b"}}, "Not a setting of github."},
      {"gitlab", {{"GITHUB_TOKEN", "a"}}, "Not a setting of gitlab."},
      {"gitlab", {{"GITLAB_TOKEN", "  "}}, "GITLAB_TOKEN is empty."},
      {"gitlab", {{"GITLAB_HOST", ""}}, "No setting to save."},
      {"github", {{"GITHUB_TOKEN", "a\tb"}}, "GITHUB_TOKEN must be one line of at most 4096 characters."},
      {"github",
       {{"GITHUB_TOKEN", std::string(4097, 't')}},
       "GITHUB_TOKEN must be one line of at most 4096 characters."},
      {"postgres", {{"DATABASE_URL", wide}}, "(accepted) DATABASE_URL=" + wide + "\n"},
      {"jira",
       {{"JIRA_URL", " https://j "}, {"JIRA_EMAIL", "a@b"}, {"JIRA_TOKEN", "t"}, {"JIRA_PROJECT", "K"}},
       "(accepted) JIRA_URL=https://j\nJIRA_EMAIL=a@b\nJIRA_TOKEN=t\nJIRA_PROJECT=K\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.id, c.pairs), c.said) << c.id;
  auto s = provider_settings("github", {{"GITHUB_TOKEN", "tok"}, {"GITHUB_API_URL", ""}});
  // An empty address given beside a real token is a request to clear the stored one, so it lands
  // in clears.
  EXPECT_EQ(s->clears, std::vector<std::string>{"GITHUB_API_URL"});
  // One secret is the start of the other. Replacing "tok" first would turn "tok-long" into
  // "[withheld]-long" and leak its tail, so the longer value has to be matched first.
  EXPECT_EQ(withhold_values("a tok-long b tok", {"tok", "tok-long"}), "a [withheld] b [withheld]");
}

struct ConnectWorld : StandinWorld {
  ConnectWorld() {
    project = mkdir("proj").string();
    EXPECT_TRUE(register_feature(d, "intel"));
  }
  // Puts a scenario in place in which provider check is offered. A key in extra replaces the
  // default of the same name whole, so passing "commands" drops the plain check entry. The service
  // state is reset after the scenario is written and before connecting, or the client could go on
  // with what it learned under the previous one.
  void with(Json extra = Json::object()) {
    Json s = {{"commands", {{"provider", Json::array({"check"})}}}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    scenario(s);
    reset_service_state_for_tests();
    EXPECT_TRUE(connect_service(true));
  }
  // Pairs travel as two-element arrays rather than as an object, which keeps their order and lets
  // a name occur twice.
  testing::CommandAnswer connect(const std::string& id, const std::vector<SettingPair>& pairs) {
    Json list = Json::array();
    for (const auto& [name, value] : pairs) list.push_back(Json::array({name, value}));
    return testing::call_command(d, "intel_provider_connect", {{"cwd", project}, {"id", id}, {"pairs", list}});
  }
  // A credentials file that does not parse reads as an empty object, so nothing counts as stored.
  Json stored() const {
    return json::parse(testing::read_text(data / "standin-credentials.json")).value_or(Json::object());
  }
  std::string everything_logged() const { return testing::read_text(data / "standin.log"); }
  Dispatcher d;
  std::string project;
};

constexpr const char* kToken = "ghp_SECRET_token_1234";

TEST(ProviderConnect, StoresOnlyAConnectedCheckAndKeepsTheTokenOffArgv) {
  ConnectWorld w;
  w.with();
  auto a = w.connect("github", {{"GITHUB_TOKEN", kToken}, {"GITHUB_API_URL", ""}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value()["stored"], true);
  EXPECT_EQ(a.value()["check"]["connected"], true);
  EXPECT_EQ(w.stored()["GITHUB_TOKEN"], kToken);
  // The set ran before the clear, and no value reached an argument list or the log.
  auto log = w.log();
  // Credential entries carry their verb in the log, and the log keeps run order, so this list
  // shows which came first.
  std::vector<std::string> order;
  for (const auto& e : log)
    if (e.contains("credentials")) order.push_back(e["credentials"]);
  EXPECT_EQ(order, (std::vector<std::string>{"set", "remove"}));
  EXPECT_EQ(w.everything_logged().find(kToken), std::string::npos);

  // A check that does not connect saves nothing.
  w.with({{"provider_connect", {{"jira", {{"connected", false}, {"provider", "jira"}, {"reason", "auth"}}}}}});
  a = w.connect("jira", {{"JIRA_URL", "https://j"}, {"JIRA_EMAIL", "a@b"}, {"JIRA_TOKEN", "jt"}});
  EXPECT_EQ(a.value()["stored"], false);
  EXPECT_FALSE(w.stored().contains("JIRA_TOKEN"));
  // An answer that names no provider is passed on as it came.
  w.with({{"provider_connect", {{"github", {{"connected", true}}}}}});
  EXPECT_EQ(w.connect("github", {{"GITHUB_TOKEN", "x"}}).value()["check"], Json({{"connected", true}}));
  // One for another provider is no answer at all.
  w.with({{"provider_connect", {{"github", {{"connected", true}, {"provider", "gitlab"}}}}}});
  EXPECT_EQ(w.connect("github", {{"GITHUB_TOKEN", "x"}}).text, "checking github");
}

TEST(ProviderConnect, AFailedClearTakesBackWhatWasSetAndSecretsStayOutOfSentences) {
  ConnectWorld w;
  w.with();
  // Saves an old token and address first, so that the next connect has an address to clear.
  ASSERT_TRUE(w.connect("gitlab", {{"GITLAB_TOKEN", "old-token"}, {"GITLAB_HOST", "git.example"}}).ok);
  w.with({{"credentials_fail", {{"remove", "store busy"}}}});
  // Earlier runs stay in the record, so the new removals are found by their offset from this
  // count.
  const size_t removes = w.runs({"provider", "credentials", "remove"}).size();
  EXPECT_EQ(w.connect("gitlab", {{"GITLAB_TOKEN", "new-token"}, {"GITLAB_HOST", ""}}).text,
            "Not connected: the old address could not be cleared.");
  // The clear, then the undo of the names just set.
  auto runs = w.runs({"provider", "credentials", "remove"});
  ASSERT_EQ(runs.size(), removes + 2);
  EXPECT_EQ(runs[removes]["argv"], Json({"provider", "credentials", "remove", "GITLAB_HOST"}));
  EXPECT_EQ(runs[removes + 1]["argv"], Json({"provider", "credentials", "remove", "GITLAB_TOKEN"}));

  w.with({{"credentials_fail", {{"set", "cannot write"}}}});
  auto failed = w.connect("github", {{"GITHUB_TOKEN", kToken}});
  EXPECT_EQ(failed.text, "Ondrel did not save the settings: cannot write: GITHUB_TOKEN=[withheld]");
  // A failing check's text keeps the addresses, emails and keys it names;
  // only the secrets are withheld.
  struct Check {
    std::string id;
    std::vector<SettingPair> pairs;
    std::string out, said;
  };
  // For jira the address, email and project stay and only the token goes. The postgres setting is
  // a single URL with the password inside it, so the whole URL is withheld. A leading "error: " is
  // dropped from the sentence.
  const Check checks[] = {
      {"github", {{"GITHUB_TOKEN", kToken}}, std::string("rejected ") + kToken, "rejected [withheld]"},
      {"jira",
       {{"JIRA_URL", "https://j.example"}, {"JIRA_EMAIL", "a@b"}, {"JIRA_TOKEN", "jt-9"}, {"JIRA_PROJECT", "A"}},
       "Authentication failed for project A of a@b at https://j.example with jt-9",
       "Authentication failed for project A of a@b at https://j.example with [withheld]"},
      {"gitlab",
       {{"GITLAB_TOKEN", "gl-7"}, {"GITLAB_HOST", "git.example"}},
       "could not reach git.example",
       "could not reach git.example"},
      {"postgres", {{"DATABASE_URL", "postgres://u:pw@db/x"}}, "error: bad postgres://u:pw@db/x", "bad [withheld]"},
  };
  for (const auto& c : checks) {
    w.with({{"provider_connect_out", c.out + "\n"}});
    EXPECT_EQ(w.connect(c.id, c.pairs).text, c.said) << c.id;
  }

  // The check is offered over the socket only, so the connect is refused before any provider
  // command runs, as the unchanged count shows.
  w.with({{"commands", {{"provider", Json::array({{{"verb", "check"}, {"via", Json::array({"socket"})}}})}}}});
  size_t before = w.runs({"provider"}).size();
  EXPECT_EQ(w.connect("github", {{"GITHUB_TOKEN", "x"}}).text, "Ondrel on this computer cannot connect sources yet.");
  EXPECT_EQ(w.runs({"provider"}).size(), before);

  // A setting of one text is an argument of the wrong shape.
  auto bad = testing::call_command(
      w.d, "intel_provider_connect",
      {{"cwd", w.project}, {"id", "github"}, {"pairs", Json::array({Json::array({"GITHUB_TOKEN"})})}});
  EXPECT_EQ(bad.text,
            "invalid args `pairs` for command `intel_provider_connect`: invalid length 1, expected a tuple of size 2");
}

}  // namespace
}  // namespace ondrel::intel
