/*
 * Checks the layer that runs the forge programs gh, glab and tea and makes sense of what they
 * return. The first tests feed made-up outcomes to the functions that word errors, find JSON and
 * decide whether a failure may pass. The next ones check the child's environment and the program
 * lookup, using a sandbox in place of the user's home. The last group sends whole calls through
 * resolve_forge_access to scripted programs, whose log shows the arguments, environment and
 * process id of each run.
 */
#include "features/forges/cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "features/hostfs/service.hpp"
#include "forge_world.hpp"
#include "support/sandbox.hpp"

namespace ondrel::forges {
namespace {

using testing::ForgeWorld;

// One origin for each kind of forge. Only GitHub uses its public host; the other two have hosts of
// their own, which the token and login checks below depend on.
const ForgeOrigin kGitHub{"github.com", "owner/repo", ForgeKind::GitHub};
const ForgeOrigin kGitLab{"gitlab.example.org", "group/app", ForgeKind::GitLab};
const ForgeOrigin kGitea{"gitea.example.org", "team/app", ForgeKind::Gitea};

ForgeOutcome outcome(std::string out, std::string err, int code) {
  return ForgeOutcome{std::move(out), std::move(err), code};
}

TEST(ForgeTexts, ErrorTextPassingFailureAndJson) {
  // Standard error is preferred, and its useful line is trimmed. When it is blank the text comes
  // from standard output, and "failed" is the last resort. The result is cut at 300 characters,
  // and a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(cli_error_text(outcome("", "Error\n  404 Not Found  \n", 1)), "404 Not Found");
  EXPECT_EQ(cli_error_text(outcome("word", " \n\t", 1)), "word");
  EXPECT_EQ(cli_error_text(outcome("", "", 1)), "failed");
  EXPECT_EQ(cli_error_text(outcome("", std::string(400, 'e'), 1)), std::string(300, 'e'));
  EXPECT_EQ(cli_error_text(outcome("", "bad \xff byte", 1)), "bad \xEF\xBF\xBD byte");

  // A 503 may go away, so its text is returned as a passing failure. A 404 would come back the
  // same, so nothing is returned.
  EXPECT_EQ(passing_failure(ForgeRun(outcome("", "HTTP 503 Service Unavailable", 1))), "HTTP 503 Service Unavailable");
  EXPECT_FALSE(passing_failure(ForgeRun(outcome("", "HTTP 404 Not Found", 1))));
  EXPECT_TRUE(is_auth_failure_text("HTTP 403: Forbidden"));
  EXPECT_FALSE(is_auth_failure_text("HTTP 404"));

  // A block of response headers before the body is skipped. Text after the value is not: "[1]
  // word" is refused as a whole.
  EXPECT_EQ(parse_json_text("HTTP/1.1 200 OK\nA: b\n\n{\"a\":1}\n"), Json({{"a", 1}}));
  EXPECT_FALSE(parse_json_text("[1] word"));
  EXPECT_FALSE(parse_json_text("no brackets"));
  // The scanning reader tries the next bracket when one does not parse.
  EXPECT_EQ(scan_json_text("[1] {\"b\":2}"), Json({{"b", 2}}));
  EXPECT_FALSE(scan_json_text("{ unbalanced"));

  // Output stopped at a cap is no answer, though its last entry reads whole.
  ForgeOutcome cut = outcome("[{\"a\":1},{\"b\":2}", "", 0);
  cut.cut = true;
  // Captures cut by reference, so the later change of its flag reaches the second forge_call_json
  // without a new lambda.
  auto call = [&](const std::vector<std::string>&) { return ForgeRun(cut); };
  const std::vector<std::string> args{"gh", "api", "user"};
  auto got = forge_call_json(call, args, ForgeKind::GitHub);
  EXPECT_EQ(got ? "" : got.error(), "gh did not answer in JSON");
  // Any other reader sees a failed run, worded as too large, that a later
  // call would not mend.
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(cli_error_text(cut), kAnswerTooLarge);
  EXPECT_EQ(forge_run_answer(ForgeRun(cut)), (Json{{"ok", false}, {"reason", std::string(kAnswerTooLarge)}}));
  EXPECT_FALSE(passing_failure(ForgeRun(cut)));
  cut.cut = false;
  EXPECT_TRUE(cut.ok());
  // With the flag cleared, the same text does yield an answer: the "[" has no end, the first "{"
  // is followed by more text, and {"b":2} parses to the end. That is how a truncated list could
  // pass for its last entry, and why the flag must be checked before the text is scanned.
  got = forge_call_json(call, args, ForgeKind::GitHub);
  EXPECT_EQ(got ? *got : Json(), Json({{"b", 2}}));
}

// A run that did not happen is tried again later unless its words say the
// same call would fail the same way.
TEST(ForgeTexts, PassingFailureGoesByTheWords) {
  struct Case {
    Failure why;
    bool passing;
  };
  // ErrorCode::unsupported appears on both sides of the table, with "not offered" as final and
  // "the host file service stopped" as passing. The plain failures without a code are split in the
  // same way, so a change to one of these sentences can change whether a call is tried again.
  const Case cases[] = {
      {Failure("glab did not answer in time"), true},
      {Failure(ErrorCode::not_connected, "offline: h is not reachable (ssh: timeout)"), true},
      {Failure(ErrorCode::slow, "h did not answer within 45 s"), true},
      {Failure(ErrorCode::missing, "missing"), true},
      {Failure(ErrorCode::needs_login, "tea has no login for h (sign in with tea login add)"), false},
      {Failure(ErrorCode::unsupported, "gh pr merge is not offered"), false},
      {Failure(ErrorCode::unsupported, "outside the jail: /etc"), false},
      {Failure(ErrorCode::no_remote, "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)"), false},
      // The words decide, whatever code the failure carries.
      {Failure("the git folder is not offered"), false},
      {Failure("not offered: exec"), false},
      {Failure("the host's origin does not match the folder's origin"), false},
      {Failure(ErrorCode::unsupported, "the host file service stopped"), true},
  };
  for (const auto& c : cases) {
    auto got = passing_failure(ForgeRun(std::unexpected(c.why)));
    // The result is the failure's own sentence, not just a yes, so callers can show it.
    if (c.passing) EXPECT_EQ(got, c.why.sentence) << c.why;
    else EXPECT_FALSE(got) << c.why;
  }
}

TEST(ForgeTexts, TeaStatusLine) {
  struct Case {
    ForgeOutcome in;
    int code;
    std::string err;
  };
  // The program can exit with 0 although the forge refused, so the HTTP status replaces the exit
  // code. The status line need not come first ("x" precedes "HTTP/2 422"), and the message is
  // trimmed before it is cut to 300 characters. "+000409" reads as 409, whereas 65536 and "abc"
  // are no status and leave the outcome as it was. Without a status line, exit code 3 and "boom"
  // pass through.
  const Case cases[] = {
      {outcome("{\"message\":\"not found\"}", "HTTP/1.1 404 Not Found\n", 0), 404, "404: not found"},
      {outcome("{\"message\":\"  " + std::string(400, 'm') + " \"}", "x\nHTTP/2 422\n", 0), 422,
       "422: " + std::string(300, 'm')},
      {outcome("", "HTTP/1.1 500 Internal\n", 0), 500, "500: the forge refused the call"},
      // A status in 200-299 is a success with nothing on standard error.
      {outcome("[]", "HTTP/1.1 204 No Content\nwarning\n", 0), 0, ""},
      {outcome("{\"message\":\"merge conflict\"}", "HTTP/1.1 +000409 Conflict\n", 0), 409, "409: merge conflict"},
      // Only standard error carries the status line.
      {outcome("HTTP/1.1 409 Conflict\n\n{\"message\":\"merge conflict\"}", "", 0), 0, ""},
      {outcome("{}", "HTTP/1.1 65536\n", 0), 0, "HTTP/1.1 65536\n"},
      {outcome("{}", "HTTP/1.1 abc\n", 0), 0, "HTTP/1.1 abc\n"},
      {outcome("{}", "boom", 3), 3, "boom"},
  };
  for (const auto& c : cases) {
    auto r = tea_api_result(c.in);
    EXPECT_EQ(r.code, c.code) << c.in.err;
    EXPECT_EQ(r.err, c.err) << c.in.err;
  }
}

TEST(ForgeEnvironment, PinsHostsAndDropsForeignTokens) {
  testing::Sandbox box;
  // The variables that could point to a real glab configuration are unset and HOME is moved into
  // the sandbox, so the result does not depend on who runs the test.
  box.set_env("GITLAB_HOST", std::nullopt);
  box.set_env("GLAB_CONFIG_DIR", std::nullopt);
  box.set_env("XDG_CONFIG_HOME", std::nullopt);
  box.set_env("HOME", box.root.string());
  EnvMap login{{"PATH", "/login/bin"},     {"GH_HOST", "ghe.example"},  {"GH_ENTERPRISE_TOKEN", "t"},
               {"GITLAB_TOKEN", "secret"}, {"GITEA_SERVER_TOKEN", "t"}, {"GITLAB_URI", "u"}};
  auto gh = forge_child_env(login, kGitHub);
  EXPECT_EQ(gh["GH_HOST"], "github.com");
  // The two extra folders go after the login PATH, so a program found there takes precedence.
  EXPECT_EQ(gh["PATH"], "/login/bin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_FALSE(gh.contains("GH_ENTERPRISE_TOKEN"));
  EXPECT_FALSE(gh.contains("GITLAB_URI"));
  for (const char* v : {"GH_PROMPT_DISABLED", "GLAB_NO_PROMPT", "NO_COLOR"}) EXPECT_EQ(gh[v], "1");
  EXPECT_FALSE(forge_child_env(login, kGitea).contains("GITEA_SERVER_TOKEN"));

  // The GitLab token is withheld because nothing yet says which host it belongs to: there is no
  // GITLAB_HOST and no configuration file.
  auto gl = forge_child_env(login, kGitLab);
  EXPECT_FALSE(gl.contains("GITLAB_TOKEN"));
  EXPECT_EQ(gl["GITLAB_HOST"], "gitlab.example.org");

  // Now GITLAB_HOST names the origin's host, so the token may go along. Blanks, scheme, port, path
  // and letter case are ignored in the comparison, and the child receives the bare host.
  login["GITLAB_HOST"] = " https://GitLab.Example.org:8443/x ";
  gl = forge_child_env(login, kGitLab);
  EXPECT_EQ(gl["GITLAB_TOKEN"], "secret");
  EXPECT_EQ(gl["GITLAB_HOST"], "gitlab.example.org");

  login.erase("GITLAB_HOST");
  // With GITLAB_HOST gone, the configuration file is the other way to tie the token to a host.
  // Quotes and letter case in its host name make no difference.
  box.write(".config/glab-cli/config.yml",
            "git_protocol: ssh\nhosts:\n  \"GitLab.Example.ORG\":\n    token: x\n  other.org:\n    deeper.org:\n");
  EXPECT_EQ(forge_child_env(login, kGitLab)["GITLAB_TOKEN"], "secret");
  // A configuration that is not UTF-8 is not read.
  box.write(".config/glab-cli/config.yml", "hosts:\n  gitlab.example.org:\n    name: \xff\n");
  EXPECT_FALSE(forge_child_env(login, kGitLab).contains("GITLAB_TOKEN"));
  // Only the first level below "hosts:" counts, in lower case. b.org is nested under a.org, and
  // d.org comes after "x: 1" has closed the block, so a.org and c.org remain.
  EXPECT_EQ(glab_config_hosts("hosts:\n  a.org:\n    b.org:\n  'C.org':\nx: 1\n  d.org:\n"),
            (std::vector<std::string>{"a.org", "c.org"}));

  // Without a login environment this process's own variables count as they
  // are, folders that are not UTF-8 too.
  box.set_env("PATH", "/opt/\xff:/usr/bin");
  EXPECT_EQ(forge_search_path(std::nullopt), "/opt/\xff:/usr/bin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(forge_env_var(std::nullopt, "PATH"), "/opt/\xff:/usr/bin");
}

TEST(ForgeProgram, LookedUpInAbsoluteFoldersOnly) {
  testing::Sandbox box;
  box.write("a/gh", "");
  // A folder with the program's name must not be taken for the program, so glab counts as missing
  // although b/glab exists.
  box.mkdir("b/glab");
  std::string path = "relative:" + box.path("b").string() + ":" + box.path("a").string();
  EXPECT_EQ(find_forge_program("gh", path), box.path("a/gh").string());
  // A program that is not there is the code missing: the poll says the
  // forge's program is not installed.
  const Failure missing(ErrorCode::missing, "missing");
  EXPECT_EQ(find_forge_program("glab", path), std::unexpected(missing));
  // From folder b this name would lead to the existing a/gh, so the refusal comes from the name
  // itself: a program is a plain name, not a path.
  EXPECT_EQ(find_forge_program("../a/gh", path), std::unexpected(missing));
  EXPECT_EQ(forge_cli_env(EnvMap{{"PATH", path}}, box.root.string(), {}, kGitHub), ForgeRun(std::unexpected(missing)));
}

TEST(ForgeRuns, ChildSeesPinnedEnvironmentAndItsOwnTokensOnly) {
  HostFileService host_files;
  ForgeWorld w;
  w.set_env("GITLAB_TOKEN", "secret-token");
  w.set_env("GH_ENTERPRISE_TOKEN", "enterprise");
  w.set_env("GH_HOST", "ghe.example");
  // The scripted programs answer by exact arguments. The glab answer also prints a notice and
  // bytes that are not UTF-8, and the call must still succeed.
  w.answers(Json::array({{{"argv", {"gh", "api", "user"}}, {"json", {{"login", "me"}}}},
                         {{"argv", {"glab", "api", "user"}},
                          {"notice", "A new version"},
                          {"json", {{"username", "me"}}},
                          {"invalid_utf8", true}}}));
  auto gh = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "user"}, kGitHub);
  ASSERT_TRUE(gh) << gh.error();
  EXPECT_EQ(gh->code, 0);
  auto gl = resolve_forge_access(host_files, std::nullopt, w.project, {"glab", "api", "user"}, kGitLab);
  ASSERT_TRUE(gl) << gl.error();
  // The notice stays in front of the JSON, because the run hands over the output as it came.
  // Finding the JSON is left to the reading functions.
  EXPECT_TRUE(gl->out.starts_with("A new version\n{"));

  auto log = w.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["cwd"], w.project);
  EXPECT_EQ(log[0]["vars"]["GH_HOST"], "github.com");
  // The gh run has lost GH_ENTERPRISE_TOKEN but still carries GITLAB_TOKEN. The glab run below
  // carries no token, since no setting ties that one to gitlab.example.org.
  EXPECT_EQ(log[0]["tokens"], Json::array({"GITLAB_TOKEN"}));
  std::string path = log[0]["vars"]["PATH"];
  EXPECT_TRUE(path.starts_with(w.bin.string() + ":")) << path;
  EXPECT_TRUE(path.ends_with(":/opt/homebrew/bin:/usr/local/bin")) << path;
  EXPECT_EQ(log[1]["tokens"], Json::array());
  EXPECT_EQ(log[1]["vars"]["GITLAB_HOST"], "gitlab.example.org");
  // The child's standard input is empty, so a program that asks a question gets no input instead
  // of waiting for it.
  EXPECT_EQ(log[1]["stdin"], "");
}

TEST(ForgeRuns, TeaRunsWithItsLoginOrNotAtAll) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(Json::array(
      {{{"argv", {"tea", "api", "--login", "work", "-i", "user"}}, {"status", 200}, {"json", {{"login", "me"}}}},
       {{"argv", {"tea", "api", "--login", "work", "-i", "missing"}},
        {"status", 404},
        {"json", {{"message", "not found"}}}}}));
  auto none = resolve_forge_access(host_files, std::nullopt, w.project, tea_api_get_args("user"), kGitea);
  // Without a login for the origin's host the call fails before a process is started, as the empty
  // log confirms. The code needs_login sets it apart from a missing program.
  EXPECT_EQ(none, ForgeRun(std::unexpected(Failure(
                      ErrorCode::needs_login, "tea has no login for gitea.example.org (sign in with tea login add)"))));
  EXPECT_TRUE(w.log().empty());

  // The login is found by host, regardless of the letter case and the final slash of its address.
  // Its name "work" then has to appear after --login, or the scripted answers would not match.
  w.tea_login("work", "https://Gitea.Example.org/");
  reset_login_env_cache();
  auto ok = resolve_forge_access(host_files, std::nullopt, w.project, tea_api_get_args("user"), kGitea);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->code, 0);
  // The status line that tea wrote to standard error is removed on success, so later readers do
  // not mistake it for a message.
  EXPECT_EQ(ok->err, "");
  auto refused = resolve_forge_access(host_files, std::nullopt, w.project, tea_api_get_args("missing"), kGitea);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 404);
  EXPECT_EQ(cli_error_text(*refused), "404: not found");
}

TEST(ForgeRuns, TimeLimitEndsTheWholeGroupAndPipeHoldersDoNotHang) {
  HostFileService host_files;
  ForgeWorld w;
  // The first two entries outlast the short limit of 3 s, one by its own sleep and one through a
  // descendant that lives 20 s. The descendant of "brief" ends after 1 s, so that output can be
  // read to its end in time.
  w.answers(Json::array({{{"argv", {"gh", "api", "sleep"}}, {"sleep", 120}},
                         {{"argv", {"gh", "api", "hold"}}, {"json", {{"a", 1}}}, {"grandchild", 20}},
                         {{"argv", {"gh", "api", "brief"}}, {"json", {{"a", 2}}}, {"grandchild", 1}},
                         {{"argv", {"gh", "api", "huge"}}, {"huge", 3 << 20}},
                         {{"argv", {"gh", "api", "log"}}, {"huge", (64 << 20) + 1}}}));
  ForgeRunLimits short_limit;
  short_limit.time_limit = std::chrono::milliseconds(3000);
  auto slept = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "sleep"}, kGitHub, short_limit);
  EXPECT_EQ(slept, ForgeRun(std::unexpected(std::string("gh did not answer in time"))));
  // The sleeper was killed and reaped, not left behind.
  auto log = w.log();
  ASSERT_FALSE(log.empty());
  pid_t sleeper = log[0]["pid"].get<pid_t>();
  // Signal 0 only tests whether the process exists. A killed child that nobody has waited for
  // would still be found, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(sleeper, 0), -1);

  // A descendant that keeps the pipes open after the program ended is waited
  // for within the limit, not past it: an output still open then is no
  // answer, never a cut one read as whole.
  auto t0 = std::chrono::steady_clock::now();
  auto held = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "hold"}, kGitHub, short_limit);
  EXPECT_EQ(held, ForgeRun(std::unexpected(std::string("gh did not answer in time"))));
  // The bound lies between the 3 s limit and the descendant's 20 s: waiting for the pipes to close
  // by themselves would exceed it, while a slow machine still has some room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto brief = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "brief"}, kGitHub, short_limit);
  ASSERT_TRUE(brief) << brief.error();
  EXPECT_EQ(brief->out, "{\"a\": 2}");

  // The two large answers run under the default limits. 3 << 20 is 3,145,728 bytes, far more than
  // a pipe holds, so the output must be drained while the program runs.
  auto huge = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "huge"}, kGitHub);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->out.size(), size_t{3} << 20);
  // A job log is kept to its very end, however long.
  auto log_run = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "api", "log"}, kGitHub);
  ASSERT_TRUE(log_run);
  // One byte more than 64 MiB, 67,108,865 in all, so a cap at exactly that size would show up
  // here.
  EXPECT_EQ(log_run->out.size(), (size_t{64} << 20) + 1);
}

TEST(ForgeRuns, UnknownArgumentListsAreRefusedByTheFake) {
  HostFileService host_files;
  ForgeWorld w;
  w.answers(Json::array());
  auto r = resolve_forge_access(host_files, std::nullopt, w.project, {"gh", "pr", "list"}, kGitHub);
  ASSERT_TRUE(r);
  // The run itself took place, so the result holds a value and the refusal is its exit code 2. A
  // test whose expected arguments drift from the real ones therefore fails with a clear message.
  EXPECT_EQ(r->code, 2);
  EXPECT_TRUE(cli_error_text(*r).starts_with("unexpected arguments")) << cli_error_text(*r);
}

}  // namespace
}  // namespace ondrel::forges
