#include "features/cloud_runs/ci_runners.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::cloud_runs {
namespace {

const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAA1";

// The values go by position: forge, target, name, labels, team, personal, request id. The result
// is a form for a personal computer with the optional parts left out.
AddForm github(const std::string& target) { return AddForm{"github", target, {}, {}, {}, true, {}}; }

// An empty string means the form was accepted and the words were built; otherwise it is the
// sentence shown to the person.
std::string refusal(const AddForm& f, const std::optional<std::string>& token = kToken) {
  auto w = runner_add_words(f, token);
  return w ? "" : w.error()["error"].get<std::string>();
}

TEST(CiRunners, DocumentsAreReadAndTokensDropped) {
  // A log line before the document is passed over, but a document broken over two lines with a
  // warning after it is not found.
  EXPECT_EQ(read_runner_answer("log line\n{\"kind\":\"cloud.runners\",\"available\":true}\n", "cloud.runners")
                ->value("kind", ""),
            "cloud.runners");
  EXPECT_EQ(read_runner_answer("{\"kind\":\n\"cloud.runners\"}\nwarning", "cloud.runners").error()["error"],
            "Ondrel answered without a document.");
  // An error document without details still gives a full answer, with the code "refused" and an
  // empty text.
  EXPECT_EQ(read_runner_answer(R"({"kind":"error"})", "cloud.runners").error(),
            Json({{"ok", false}, {"code", "refused"}, {"error", ""}}));
  EXPECT_EQ(read_runner_answer(R"({"kind":"other"})", "cloud.runners").error()["error"],
            "Ondrel answered with something else.");
  // Members named token or ending in _token go at any depth, inside arrays too. The match is by
  // case, so "Token" stays.
  EXPECT_EQ(drop_token_fields(Json::parse(R"({"a":{"token":1,"b_token":2,"Token":3,"l":[{"x_token":4,"y":5}]}})")),
            Json::parse(R"({"a":{"Token":3,"l":[{"y":5}]}})"));
  // The exit status does not count; the document does, and the token is masked.
  EXPECT_EQ(runner_ack("{\"kind\":\"cloud.runner.ack\",\"contract\":\"c\",\"name\":\"r\"}", kToken),
            Json({{"ok", true}, {"ack", {{"name", "r"}}}}));
  EXPECT_EQ(runner_ack(R"({"kind":"error","error":{"code":"invalid_field","message":"bad )" + kToken + R"("}})",
                       kToken),
            Json({{"ok", false}, {"code", "invalid_field"}, {"error", "bad [token]"}}));
  // An acknowledgement is one by its kind, whatever else it holds.
  EXPECT_EQ(runner_ack(R"({"kind":"cloud.runner.ack","ok":false,"code":"x"})", std::nullopt),
            Json({{"ok", true}, {"ack", {{"ok", false}, {"code", "x"}}}}));
}

// A tool that could not be started because it is gone counts as missing,
// like one that was never found; any other failure is "unknown".
TEST(CiRunners, FailedRunsAnswerByWhatTheyReport) {
  struct Case {
    Failure failure;
    const char* code;
  };
  const Case cases[] = {
      {Failure(ErrorCode::not_installed, "ondrel was not found on this computer"), "not_installed"},
      {Failure(ErrorCode::missing, "ondrel did not start: No such file or directory"), "not_installed"},
      {Failure(ErrorCode::timed_out, "it took too long"), "unknown"},
      {Failure(ErrorCode::permission_denied, "ondrel did not start: Permission denied"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_failure_answer(c.failure)["code"], c.code) << c.failure.sentence;
  // The sentence of a failed start may quote the token, so it is masked here as well.
  EXPECT_EQ(cli_failure_answer(Failure(ErrorCode::none, "did not start: " + kToken), kToken)["error"],
            "did not start: [token]");
}

TEST(CiRunners, AddFormChecks) {
  // Kept in a named string because the loop below holds a pointer into it. An owner of 40
  // characters is too long, as is a repository name of 101.
  const std::string long_owner = std::string(40, 'o') + "/r";
  for (const char* bad : {"a/b/c", "o/.", "o/..", "-o/r", "o", long_owner.c_str()})
    EXPECT_EQ(refusal(github(bad)), "Enter the GitHub repository as owner/repo.") << bad;
  EXPECT_EQ(refusal(github("o/" + std::string(101, 'r'))), "Enter the GitHub repository as owner/repo.");
  // A leading dot is fine in a repository name; "." and ".." alone are not.
  EXPECT_EQ(refusal(github("o/.github")), "");

  AddForm gl{"gitlab", "https://gitlab.example.org/", {}, {}, {}, true, {}};
  auto words = runner_add_words(gl, "glrt-" + std::string(20, 'a'));
  ASSERT_TRUE(words);
  // The address is passed on without its trailing slash.
  EXPECT_EQ((*words)[5], "https://gitlab.example.org");
  // Only GitLab's own runner-token prefix passes, not any four letters.
  EXPECT_EQ(refusal(gl, "abcd-" + std::string(20, 'a')),
            "The registration token does not have the shape of a GitHub or GitLab runner token.");
  // A path, an empty port, a port of six digits and plain http are each refused.
  for (const char* bad : {"https://h/path", "https://h:", "https://h:123456", "http://h"}) {
    gl.target = bad;
    EXPECT_EQ(refusal(gl), "Enter the GitLab address as https://host, without a path.") << bad;
  }
  EXPECT_EQ(refusal({"bitbucket", "o/r", {}, {}, {}, true, {}}), "Choose GitHub or GitLab.");

  // One form is changed step by step from here, so each check relies on what the earlier lines
  // left in it. The sentence returned is that of the first rule broken, which also pins the order
  // of the rules.
  AddForm f = github("o/r");
  f.name = "Runner";
  EXPECT_EQ(refusal(f, "short"), "A name is up to 32 lowercase letters, digits and dashes.");  // name before token
  // An empty name counts as no name, so the check moves on to the labels: 17 are refused and 16
  // pass.
  f.name = "";
  f.labels.assign(17, "x");
  EXPECT_EQ(refusal(f), "A runner takes at most 16 labels.");
  f.labels.assign(16, "x");
  EXPECT_EQ(refusal(f), "");
  f.labels = {""};
  EXPECT_EQ(refusal(f), "A label is up to 64 letters, digits, dots, dashes or underscores.");
  f.labels = {};
  // An empty team counts as none. It is accepted while personal is true, but once that is false no
  // computer is chosen at all.
  f.team = "";
  EXPECT_EQ(refusal(f), "");
  f.personal = false;
  EXPECT_EQ(refusal(f), "Choose the computer the runner runs on.");
  f.personal = true;
  f.team = "t1";
  EXPECT_EQ(refusal(f), "Choose a team computer or a personal one.");
  f.personal = false;
  // Three characters after the prefix are too few and four are enough.
  f.request_id = "req_123";
  EXPECT_EQ(refusal(f), "The request id is not valid.");
  f.request_id = "req_1234";
  EXPECT_EQ(refusal(f), "");
  // Unlike the name and the team, an empty request id is not taken as absent; it has to be reset.
  f.request_id = "";
  EXPECT_EQ(refusal(f), "The request id is not valid.");
  f.request_id.reset();
  // The form is valid again by now, so what is refused from here on is the token. Lengths of 19
  // and 256 fall just outside the range.
  EXPECT_EQ(refusal(f, std::nullopt), "Paste the runner registration token first.");
  EXPECT_EQ(refusal(f, std::string(19, 'a')), "The registration token is 20 to 255 characters long.");
  EXPECT_EQ(refusal(f, std::string(256, 'a')), "The registration token is 20 to 255 characters long.");
  // Both are long enough but have the wrong characters for GitHub: a dash, and the prefix that
  // passed for GitLab above.
  for (std::string bad : {std::string(20, 'a') + "-", "glrt-" + std::string(20, 'a')})
    EXPECT_EQ(refusal(f, bad), "The registration token does not have the shape of a GitHub or GitLab runner token.");

  // The record reader's own words.
  EXPECT_EQ(read_add_form(Json::parse(R"({"forge":"github"})")).error(), "missing field `target`");
  // A form may also come as an array read by position. One element is too few, while the six below
  // are enough, with the request id left out and null for the name and the team.
  EXPECT_EQ(read_add_form(Json::parse(R"(["github"])")).error(),
            "invalid length 1, expected struct AddForm with 7 elements");
  EXPECT_FALSE(read_add_form(Json::parse(R"({"forge":"github","target":"o/r","personal":"yes"})")));
  auto arr = read_add_form(Json::parse(R"(["github","o/r",null,["x"],null,true])"));
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->personal);
  EXPECT_EQ(arr->labels, std::vector<std::string>{"x"});
}

TEST(CiRunners, ListAddRemoveAgainstTheStandin) {
  testing::StandinWorld w;
  w.set_env("ONDREL_CLOUD_ENROLLMENT_TOKEN", "enrol-secret");
  w.scenario({{"cli_commands", {{"cloud.computer.runner", {"list"}}}}});
  // The target is bad and there is no token, yet the answer is "not_offered": whether the tool
  // offers the command is settled before the form is looked at.
  EXPECT_EQ(runner_add(github("bad"), std::nullopt), Json({{"ok", false}, {"code", "not_offered"}, {"error", ""}}));

  w.scenario({{"cli_commands", {{"cloud.computer.runner", {"list", "add", "remove"}}}},
              {"runners", {{{"id", "c-9"}, {"name", "old"}, {"runner", {{"status", "registered"}}}}}}});
  // What the tool offers is remembered, so it has to be forgotten before the wider set can show.
  forget_ondrel_capabilities();
  Json list = runners_list();
  EXPECT_EQ(list["available"], true);
  EXPECT_EQ(list["offer"], Json({{"list", true}, {"add", true}, {"remove", true}}));

  AddForm f = github("o/r");
  f.labels = {"linux"};
  f.request_id = "req_0123456789";
  Json added = runner_add(f, kToken);
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["ack"]["name"], "ci-runner");
  Json logged, listed;
  // The fourth word tells the commands apart, and the last entry of each kind is kept.
  for (const auto& e : w.log()) {
    if (e.contains("runner") && e["runner"][3] == "add") logged = e;
    if (e.contains("runner") && e["runner"][3] == "list") listed = e;
  }
  // The log holds the length rather than the token, which shows that the whole token arrived.
  EXPECT_EQ(logged["token_length"], kToken.size());  // on standard input
  // The person's environment reaches the tool as it is; only the
  // registration turns the tool's update check off.
  EXPECT_EQ(logged["enrol_var"], true);
  EXPECT_EQ(logged["update_check_off"], true);
  EXPECT_EQ(listed["enrol_var"], true);
  EXPECT_EQ(listed["update_check_off"], false);
  EXPECT_EQ(logged.dump().find(kToken), std::string::npos);  // never a word of the command line
  // A runner token member of the item never reaches the answer.
  Json after = runners_list();
  // The runner from the scenario comes first and the added one second, so index 1 is the one to
  // look into.
  ASSERT_EQ(after["runners"].size(), 2u);
  EXPECT_FALSE(after["runners"][1]["runner"].contains("runner_token"));

  EXPECT_EQ(runner_remove("c 1", std::nullopt)["error"], "That is not a runner's name or id.");
  EXPECT_EQ(runner_remove("c-1", std::nullopt)["ok"], true);
  // The same call again finds nothing, because the line before removed it.
  EXPECT_EQ(runner_remove("c-1", std::nullopt)["code"], "no_computer");

  w.scenario({{"cli_commands", {{"cloud.computer.runner", {"list", "add", "remove"}}}},
              {"runner_error", {{"code", "invalid_field"}, {"message", "token {token} refused"}}}});
  Json refused = runner_add(f, kToken);
  EXPECT_EQ(refused, Json({{"ok", false}, {"code", "invalid_field"}, {"error", "token [token] refused"}}));

  // A tool that is there but cannot be started says so.
  w.uninstall();
  // Starting a script whose interpreter does not exist fails with "No such file or directory"
  // although the script is there. It must be executable, or the start would fail on permissions
  // instead.
  w.write("bin/ondrel", "#!/no/such/interpreter\n");
  std::filesystem::permissions(w.bin / "ondrel", std::filesystem::perms::owner_all);
  EXPECT_EQ(
      runner_add(f, kToken),
      Json({{"ok", false}, {"code", "not_installed"}, {"error", "ondrel did not start: No such file or directory"}}));
}

}  // namespace
}  // namespace ondrel::cloud_runs
