/*
 * Checks the requests for merging, taking up tasks and adding a runner, in two separate stages.
 * Reading settles only types, required keys and defaults, so a form with a nonsensical target
 * still reads. The add form then goes through a check of its own, which gives either success or
 * the sentence shown to the user. That check is tested by taking a valid form, changing one thing
 * and comparing the message.
 */
#include "records/forge_work_records.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

TEST(ForgeWorkRecords, MergeAndTaskRequests) {
  // The task number covers the full unsigned 64-bit range, so 18446744073709551615, which is 2^64
  // - 1, must survive unrounded. A number written with a decimal point is refused even when whole:
  // 12.0 fails just as 12.5 does.
  const RecordCase merges[] = {
      {R"({"task":12})", R"({"task":12,"mr":null,"sha":null,"cwd":null})"},
      {R"({"task":18446744073709551615,"mr":"!4","sha":null,"cwd":"/p"})",
       R"({"task":18446744073709551615,"mr":"!4","sha":null,"cwd":"/p"})"},
      {R"({"task":"12"})", "invalid type: string \"12\", expected u64"},
      {R"({"task":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"task":12.5})", "invalid type: floating point `12.5`, expected u64"},
      {R"({"task":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"mr":"!4","sha":"abc","cwd":"/p"})", "missing field `task`"},
      {R"([])", "invalid length 0, expected struct MergeReq with 4 elements"},
  };
  testing::expect_reads<MergeReq>(merges);
  // Here the null values for branch and url are written back as null, but number has no default
  // and must be given.
  const RecordCase tasks[] = {
      {R"({"id":"t","number":3,"branch":null,"url":null})", R"({"id":"t","number":3,"branch":null,"url":null})"},
      {R"({"id":"t","branch":"b"})", "missing field `number`"},
      {R"(["t"])", "invalid length 1, expected struct TaskReq with 4 elements"},
  };
  testing::expect_reads<TaskReq>(tasks);
  // Every key may be absent, yet files must be a list when it is present: null is refused, not
  // read as empty. The array [[],null,7] stops before project, which becomes null.
  const RecordCase works[] = {
      {R"({})", R"({"files":[],"text":null,"number":null,"project":null})"},
      {R"({"files":["a.c"],"number":null,"text":"t"})", R"({"files":["a.c"],"text":"t","number":null,"project":null})"},
      {R"({"files":null})", "invalid type: null, expected a sequence"},
      {R"([[],null,7])", R"({"files":[],"text":null,"number":7,"project":null})"},
  };
  testing::expect_reads<Work>(works);
}

TEST(ForgeWorkRecords, AddForm) {
  // An unknown key is dropped without an error: the row that sends "computer" comes back with team
  // null. Nothing here judges the forge or the target; check_add_form does that.
  const RecordCase cases[] = {
      {R"({"forge":"github","target":"o/r"})",
       R"({"forge":"github","target":"o/r","name":null,"labels":[],"request_id":null,"personal":false,"team":null})"},
      {R"({"forge":"gitlab","target":"https://g","computer":"c","personal":true})",
       R"({"forge":"gitlab","target":"https://g","name":null,"labels":[],"request_id":null,"personal":true,"team":null})"},
      {R"({"forge":"github","target":"o/r","personal":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"forge":"github","target":"o/r","labels":null})", "invalid type: null, expected a sequence"},
      {R"({"forge":"github"})", "missing field `target`"},
      {R"(["github"])", "invalid length 1, expected struct AddForm with 7 elements"},
  };
  testing::expect_reads<AddForm>(cases);
}

TEST(ForgeWorkRecords, AddFormChecks) {
  auto base = [] {
    // The values go in by position, so the order of the fields in AddForm matters. The form is a
    // team's, with personal false and a team set, and passes as it stands.
    return AddForm{"github", "octo/repo.js", "ci-1", {"linux", "x64"}, "req_0123456789abcdef0123456789abcdef",
                   false,    "team_1"};
  };
  struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needs a
    // captured value would not compile. An empty name passes as if none were given, while an empty
    // request id is refused although an absent one is fine. The shortest id that passes has 8
    // characters counting the prefix: req_1234 does, req_123 does not.
    void (*change)(AddForm&);
    const char* want;  // empty: passes
  } cases[] = {
      {"plain", [](AddForm&) {}, ""},
      {"no slash", [](AddForm& f) { f.target = "octo"; }, "Enter the GitHub repository as owner/repo."},
      {"owner starts with dash", [](AddForm& f) { f.target = "-o/r"; }, "Enter the GitHub repository as owner/repo."},
      {"repo dot dot", [](AddForm& f) { f.target = "o/.."; }, "Enter the GitHub repository as owner/repo."},
      {"nested path", [](AddForm& f) { f.target = "o/r/x"; }, "Enter the GitHub repository as owner/repo."},
      {"gitlab",
       [](AddForm& f) {
         f.forge = "gitlab";
         // Both a port and a single trailing slash are accepted; it is a path after the host, as
         // in the next row, that is refused.
         f.target = "https://gitlab.example.com:8443/";
       },
       ""},
      {"gitlab path",
       [](AddForm& f) {
         f.forge = "gitlab";
         f.target = "https://gitlab.example.com/group";
       },
       "Enter the GitLab address as https://host, without a path."},
      {"gitlab http",
       [](AddForm& f) {
         f.forge = "gitlab";
         f.target = "http://gitlab.example.com";
       },
       "Enter the GitLab address as https://host, without a path."},
      {"gitlab long port",
       [](AddForm& f) {
         f.forge = "gitlab";
         // Six digits are too many for a port, whose highest value is 65535.
         f.target = "https://g:123456";
       },
       "Enter the GitLab address as https://host, without a path."},
      {"other forge", [](AddForm& f) { f.forge = "gitea"; }, "Choose GitHub or GitLab."},
      {"empty name", [](AddForm& f) { f.name = ""; }, ""},
      {"name upper case", [](AddForm& f) { f.name = "CI"; },
       "A name is up to 32 lowercase letters, digits and dashes."},
      {"name starts with dash", [](AddForm& f) { f.name = "-ci"; },
       "A name is up to 32 lowercase letters, digits and dashes."},
      {"17 labels", [](AddForm& f) { f.labels.assign(17, "l"); }, "A runner takes at most 16 labels."},
      {"label with dot first", [](AddForm& f) { f.labels = {".x"}; },
       "A label is up to 64 letters, digits, dots, dashes or underscores."},
      {"label of 65", [](AddForm& f) { f.labels = {std::string(65, 'l')}; },
       "A label is up to 64 letters, digits, dots, dashes or underscores."},
      {"personal and team", [](AddForm& f) { f.personal = true; }, "Choose a team computer or a personal one."},
      {"personal",
       [](AddForm& f) {
         f.personal = true;
         // The base form already has a team, so personal alone would clash with it, as the row
         // before shows. An empty team counts as none.
         f.team = "";
       },
       ""},
      {"no computer", [](AddForm& f) { f.team.reset(); }, "Choose the computer the runner runs on."},
      {"bad team", [](AddForm& f) { f.team = "team one"; }, "That is not a team's id."},
      {"request id of 7", [](AddForm& f) { f.request_id = "req_123"; }, "The request id is not valid."},
      {"request id of 8", [](AddForm& f) { f.request_id = "req_1234"; }, ""},
      {"empty request id", [](AddForm& f) { f.request_id = ""; }, "The request id is not valid."},
      {"no request id", [](AddForm& f) { f.request_id.reset(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh form, so one change cannot leak into the next.
    auto form = base();
    c.change(form);
    auto r = check_add_form(form);
    // Success is mapped to an empty string, which is why an empty want means that the form passes.
    EXPECT_EQ(r ? std::string() : r.error(), c.want);
  }
}

}  // namespace
}  // namespace ondrel
