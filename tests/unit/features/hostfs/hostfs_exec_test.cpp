// The host file service's `exec` operation: the companion tool's argument
// shapes, the forge tools against the folder's own origin, and the forge
// environment. Run with python3 over plain pipes, as a host runs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::ServicePipe;
using testing::TempHome;

// A reply without an `err` member reads as "<ok>", so when a row expects a refusal and gets none,
// the failure message says that the request was accepted instead of printing nothing.
std::string exec_err_of(const ServicePipe::Reply& r) { return r.head.value("err", std::string("<ok>")); }

// The script runs with HOME and the working folder set to the temporary home, so relative paths
// start there and git looks for the user's settings there. The function returns void because
// ASSERT_* needs that. A failed assertion leaves this function only: the failure is recorded, but
// the calling test goes on.
void sh(const std::string& home, const std::string& script) {
  auto run = process::run(process::Command::argv("/bin/bash", {"-c", script}).env("HOME", home).in(home));
  // A result that tests false carries its reason in `error()`. Only once there is a result can the
  // next line look at the exit status and show the script's standard error.
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success()) << script << "\n" << run->err;
}

// A program on the service's PATH that prints its name, its arguments and
// the forge variables, one a line.
void argv_printer(const TempHome& h, const std::string& name) {
  // printf uses its format again for every argument left, so each argument comes out on a line of
  // its own and one with spaces in it stays in one piece. That shows the tests where one argument
  // ends and the next begins. An unset variable expands to nothing, so `TOKEN=` with no value
  // means that the program saw no token, or an empty one.
  h.write(".local/bin/" + name,
          "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\"\n"
          "echo \"GITLAB_HOST=$GITLAB_HOST GH_HOST=$GH_HOST TOKEN=$GITLAB_TOKEN PROMPT=$GH_PROMPT_DISABLED\"\n");
  // The file becomes mode 0700, because without an execute bit the service could not start it as a
  // program.
  fs::permissions(h.path(".local/bin/" + name), fs::perms::owner_all);
}

// ~/src/p, a repository whose origin is `url`.
std::string project(const TempHome& h, const std::string& url) {
  // The old folder goes first, so a test can call this again and again: each call leaves a
  // repository with exactly one origin at the same path. `git remote add` only records the address
  // and contacts no server, so invented hosts will do. The address sits in single quotes in the
  // script and must not hold one itself.
  sh(h.home(), "rm -rf src/p && mkdir -p src/p && cd src/p && git init -q && git remote add origin '" + url + "'");
  return h.path("src/p");
}

// `dry` goes into the request only when it is asked for. The tests read `offered` from the answer
// to an accepted dry request; for one without `dry` they read the program's exit code or its
// output.
Json exec(const std::string& cwd, std::vector<std::string> argv, bool dry = false) {
  Json req{{"op", "exec"}, {"cwd", cwd}, {"argv", std::move(argv)}};
  if (dry) req["dry"] = true;
  return req;
}

// The test judges argument shapes by dry requests. It writes no `ondrel` program into the home, so
// an accepted row says that the words are offered and nothing about what the tool would do with
// them. The folder made by `project` lies under ~/src, inside the jail, which the rows with
// `--project-root` and `root` depend on.
TEST(HostfsExec, CompanionToolShapes) {
  TempHome h;
  ServicePipe s(h.home());
  std::string root = project(h, "git@github.com:acme/app.git");
  std::string big(501, 'x');
  // `words` leaves out the program name, which the loop puts in front. Every row has at least two
  // words, and the failure messages below rely on that when they print the second one.
  struct Case {
    std::vector<std::string> words;
    std::string err;  // "" when the shape is offered
  };
  // Many rows come in pairs that differ in one detail: `--limit 2000` is offered and 2001 is not,
  // an id of 300 bytes passes and one of 301 does not, and `--json --local` is offered while the
  // same words swapped are not. A refused shape is named by its first two words, so `cloud worker
  // resume` gives "ondrel cloud worker is not offered". In the row with the quoted path, four
  // backslashes in the C++ literal are two in the JSON text and one in the shell command. The
  // bytes c2 85 are one control character, U+0085, in UTF-8.
  const Case cases[] = {
      {{"bus", "list", "--json", "--all", "--limit", "2000"}, ""},
      {{"bus", "list", "--json", "--all", "--limit", "2001"}, "ondrel bus list is not offered"},
      {{"bus", "list", "--json", "--limit", "5", "--project-root", root}, ""},
      {{"bus", "list", "--json", "--limit", "5", "--project-root", "/etc"}, "outside the jail: /etc"},
      {{"tasks", "decide", "7", "--accept", "--json"}, ""},
      {{"tasks", "decide", "7", "--accept", "--reason", "a\nb", "--json"}, "ondrel tasks decide is not offered"},
      {{"tasks", "verify", "3", "--verdict", "reject", "--findings", "flaky", "--json"}, ""},
      {{"cloud", "tasks", "priority", "4", "--priority", "high", "--labels", "ui,api", "--json"}, ""},
      {{"tasks", "priority", "4", "--priority", "high", "--labels", "UI", "--json"},
       "ondrel tasks priority is not offered"},
      {{"tasks", "propose", "--title", "T", "--acceptance", "A"}, ""},
      {{"tasks", "propose", "--title", "T", "--title", "A"}, "ondrel tasks propose is not offered"},
      {{"tasks", "list", "--json", "--local"}, ""},
      {{"tasks", "list", "--local", "--json"}, "ondrel tasks list is not offered"},
      {{"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local", "--json", "--project-root",
        root},
       ""},
      {{"cloud", "link", "--vault", "-x/app", "--bring-local", "--leave-unsettled-local", "--json", "--project-root",
        root},
       "ondrel cloud link is not offered"},
      {{"cloud", "link", "--vault", "novault", "--bring-local", "--leave-unsettled-local", "--json", "--project-root",
        root},
       "ondrel cloud link is not offered"},
      // Beyond the "/" and the leading "-", the vault's name is the tool's to judge.
      {{"cloud", "link", "--vault", "Acme Team/web/app", "--bring-local", "--leave-unsettled-local", "--json",
        "--project-root", root},
       ""},
      {{"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local", "--json", "--project-root",
        "/etc"},
       "outside the jail: /etc"},
      {{"cloud", "link", "--vault", "team/app", "--json", "--project-root", root}, "ondrel cloud link is not offered"},
      {{"knowledge", "list", "--json", "--limit", "1001"}, "ondrel knowledge list is not offered"},
      {{"knowledge", "list", "--json", "--limit", "50", "--category", "handoff", "--query", "handoff-c-1"}, ""},
      {{"knowledge", "list", "--json", "--limit", "50", "--query", "x"}, "ondrel knowledge list is not offered"},
      // The tool runs in the folder there: a project root is not one of its words.
      {{"knowledge", "list", "--json", "--project-root", root, "--limit", "50"},
       "ondrel knowledge list is not offered"},
      {{"knowledge", "related", "k-1", "--json", "--depth", "3"}, ""},
      // Any id of 1 to 300 bytes without a leading "-" or a control character.
      {{"knowledge", "related", "gotchas/it's a (b)+gr\xc3\xb6\xc3\x9f", "--json", "--depth", "2"}, ""},
      {{"knowledge", "related", std::string(300, 'k'), "--json", "--depth", "1"}, ""},
      {{"knowledge", "related", std::string(301, 'k'), "--json", "--depth", "1"},
       "ondrel knowledge related is not offered"},
      {{"knowledge", "related", "-k", "--json", "--depth", "1"}, "ondrel knowledge related is not offered"},
      {{"knowledge", "related", "k\x7f", "--json", "--depth", "1"}, "ondrel knowledge related is not offered"},
      {{"knowledge", "related", "k\xc2\x85", "--json", "--depth", "1"}, "ondrel knowledge related is not offered"},
      {{"activity", "list", "--json", "--session", "-x", "--limit", "5"}, "ondrel activity list is not offered"},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show 'HEAD~1:src/a.ts'\"}"}, ""},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show '@{1}:src/a.ts'\"}"}, ""},
      // A quote in the path is written closed, escaped and opened again;
      // a bare one would end the quoted word.
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show 'HEAD:./it'\\\\''s.md'\"}"},
       ""},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show 'HEAD:a'; rm x'\"}"},
       "ctx_shell only shows a file's earlier version"},
      // A folder to run in is named in full, or left out for the root.
      {{"call", "ctx_shell", "--project-root", root, "--json",
        "{\"command\":\"git show 'HEAD:a'\",\"cwd\":\"" + root + "\"}"},
       ""},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show 'HEAD:a'\",\"cwd\":\"sub\"}"},
       "not an absolute path"},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show 'HEAD:a'\",\"cwd\":null}"},
       "invalid path"},
      // A revision that begins with "-" would reach git as an option.
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"git show '--output=/tmp/x:a'\"}"},
       "ctx_shell only shows a file's earlier version"},
      {{"call", "ctx_shell", "--project-root", root, "--json", "{\"command\":\"rm -rf ~\"}"},
       "ctx_shell only shows a file's earlier version"},
      {{"call", "ctx_read", "--project-root", root, "--json", "{\"path\":\"/etc/passwd\"}"},
       "outside the jail: /etc/passwd"},
      {{"call", "ctx_read", "--project-root", root, "--json", "{\"path\":\"a\",\"exec\":1}"}, "bad arguments"},
      {{"bus", "post", "--json", "--to", "#acme/app", "--message", "hi", "--project-root", root}, ""},
      // The word after --message is the message, whatever it looks like.
      {{"bus", "post", "--json", "--broadcast", "--message", "--category=x", "--project-root", root}, ""},
      {{"bus", "post", "--json", "--broadcast", "--message=hi", "--project-root=" + root},
       "ondrel bus post is not offered"},
      {{"bus", "post", "--json", "--as", "-x", "--broadcast"}, "bad agent"},
      {{"bus", "post", "--json", "--message", "hi", "--project-root", root}, "bus post needs --to or --broadcast"},
      {{"bus", "post", "--json", "--broadcast", "--message", "hi", "--category", "Bad", "--project-root", root},
       "bad category"},
      {{"client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp", "--project-root", root,
        "--cwd", root, "--", "bash", "--version"},
       "ondrel client exec is not offered"},
      {{"serve", "--daemon"}, "ondrel serve --daemon is not offered"},
      // Leases, briefings, connectors and task pickup stay with this
      // computer's companion.
      {{"call", "ctx_agent", "--project-root", root, "--json", "{\"action\":\"brief\",\"message\":\"Update docs\"}"},
       "ondrel call ctx_agent is not offered"},
      {{"bus", "leases", "--json", "--project-root", root}, "ondrel bus leases is not offered"},
      {{"bus", "claim", "--json", "--project-root", root, "--agent", "cloud-person", "--resource-kind", "path",
        "--resource", "a", "--minutes", "5"},
       "ondrel bus claim is not offered"},
      {{"bus", "release", "--json", "--agent", "claude-1", "--lease", "lease-3"}, "ondrel bus release is not offered"},
      {{"provider", "list", "--json", "--project-root", root}, "ondrel provider list is not offered"},
      {{"provider", "check", "github", "--json"}, "ondrel provider check is not offered"},
      {{"cloud", "worker", "resume"}, "ondrel cloud worker is not offered"},
  };
  // The rows share one service, and EXPECT is used instead of ASSERT, so a wrong answer to one row
  // does not keep the later ones from being tried.
  for (const auto& c : cases) {
    std::vector<std::string> argv{"ondrel"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = s.call(exec(root, argv, true));
    // gtest builds its macros so that they can be the body of an `if` without braces; the `else`
    // below therefore belongs to the test of `c.err`. An accepted row must say `offered`, and a
    // refused one must match the whole text of the refusal.
    if (c.err.empty()) EXPECT_EQ(r.head["offered"], true) << c.words[0] << " " << c.words[1] << ": " << exec_err_of(r);
    else EXPECT_EQ(exec_err_of(r), c.err) << c.words[0] << " " << c.words[1];
  }
  // The app reads the code of a program the service does not run and of a
  // folder outside it; the companion tool's refusals go to the page as they
  // are, without one.
  EXPECT_EQ(hostfs_refusal(s.call(exec(root, {"rm", "-rf", "/"})).head),
            Failure(ErrorCode::unsupported, "not offered: rm"));
  EXPECT_EQ(hostfs_refusal(s.call(exec(root, {"ondrel", "serve", "--daemon"}, true)).head),
            Failure("ondrel serve --daemon is not offered"));
  EXPECT_EQ(
      hostfs_refusal(
          s.call(exec(root, {"ondrel", "bus", "list", "--json", "--limit", "5", "--project-root", "/etc"}, true)).head),
      Failure(ErrorCode::unsupported, "outside the jail: /etc"));
  // The words are one variable away from a request that passes: ONDREL_SESSION_ID is accepted in
  // the test that follows, so PATH is what brings the refusal. A variable that is not offered
  // fails the whole request; it is not silently dropped while the rest is run.
  Json with_env = exec(root, {"ondrel", "agent", "list", "--json"}, true);
  with_env["env"] = Json{{"ONDREL_SESSION_ID", "s-1"}, {"PATH", "/tmp"}};
  EXPECT_EQ(exec_err_of(s.call(with_env)), "env not offered");
}

// Here the request is carried out, so the program, its arguments, its standard input and its
// environment are all seen through one answer.
TEST(HostfsExec, CompanionToolRunsWithInputAndSession) {
  TempHome h;
  // `$*` joins the arguments with spaces, and `cat` then copies standard input until it ends. The
  // program can finish only if the service closes its input after passing on the request's body,
  // so an answer in itself shows that it does.
  h.write(".local/bin/ondrel", "#!/bin/sh\necho \"args=$* session=$ONDREL_SESSION_ID\"; cat\n");
  fs::permissions(h.path(".local/bin/ondrel"), fs::perms::owner_all);
  ServicePipe s(h.home());
  std::string root = project(h, "git@github.com:acme/app.git");
  // These are the words that the table of shapes lists as offered. Without `dry` they get past the
  // check on the arguments and the program is started.
  Json req = exec(root, {"ondrel", "tasks", "propose", "--title", "T", "--acceptance", "A"});
  req["env"] = Json{{"ONDREL_SESSION_ID", "sess-9"}};
  // The second argument of `call` is the body sent after the header, and the service hands it to
  // the program as standard input.
  auto r = s.call(req, "from stdin");
  ASSERT_EQ(r.head["ok"], true) << exec_err_of(r);
  // `ok` says that the request was carried out, while `code` is what the program exited with. For
  // this script that is the status of `cat`, its last command.
  EXPECT_EQ(r.head["code"], 0);
  // The line break before "from stdin" comes from `echo`. The body sent had none at its end, and
  // none is added to the output.
  EXPECT_EQ(r.body, "args=tasks propose --title T --acceptance A session=sess-9\nfrom stdin");
}

// The id holds spaces, a single quote and `$(id)`. A shell between the service and the tool would
// split it, stumble over the quote or run the substitution, and any of these would change the
// lines printed.
TEST(HostfsExec, KnowledgeIdReachesTheToolAsOneArgument) {
  TempHome h;
  argv_printer(h, "ondrel");
  ServicePipe s(h.home());
  std::string root = project(h, "git@github.com:acme/app.git");
  auto r = s.call(exec(root, {"ondrel", "knowledge", "related", "gotchas/it's $(id) x", "--json", "--depth", "2"}));
  ASSERT_EQ(r.head["ok"], true) << exec_err_of(r);
  // The comparison stops before the printer's last line, because that line depends on the
  // environment the tests are run in. What is left is the program's name and its six arguments,
  // with the id unchanged on one line.
  EXPECT_EQ(r.body.substr(0, r.body.find("GITLAB_HOST")),
            "ondrel\nknowledge\nrelated\ngotchas/it's $(id) x\n--json\n--depth\n2\n");
}

// Whether a forge call is offered depends on both its words and the origin of the folder it is to
// run in. The first two rows show this: the same `gh pr merge` words are offered for an origin on
// github.com and refused for one on gitlab.com.
TEST(HostfsExec, ForgeToolFollowsTheFolderOrigin) {
  TempHome h;
  for (auto tool : {"gh", "glab", "tea"}) argv_printer(h, tool);
  ServicePipe s(h.home());
  // Forty hexadecimal digits are the length of a full SHA-1 commit id. The merge and verdict rows
  // need an id of the right form, not a commit that exists.
  const std::string sha(40, 'a');
  const std::string verdict = "Review verdict: ACCEPT (head " + sha + ")";
  struct Case {
    std::string url;
    std::vector<std::string> argv;
    std::string err;  // "" when the call is offered
    // The code counts only for refused rows. The two rows whose origin belongs to no known forge
    // override it with `no_remote`, which tells a folder without a usable origin from a call that
    // is not offered.
    ErrorCode code = ErrorCode::unsupported;
  };
  // The repository named in the words has to be the origin's own: for acme/app, `-R other/app` is
  // refused. For the origin team/sub/app the API path must read `team%2Fsub%2Fapp`, and its host
  // is compared without the port 2222 of the ssh address. The verdict comment passes with one line
  // of reason and is refused when a second line follows. For example.com the refusal is about the
  // origin, although the words name github.com themselves.
  const Case cases[] = {
      {"git@github.com:acme/app.git",
       {"gh", "pr", "merge", "7", "-R", "acme/app", "--merge", "--match-head-commit", sha, "--delete-branch"},
       ""},
      {"https://gitlab.com/acme/app.git",
       {"gh", "pr", "merge", "7", "-R", "acme/app", "--merge", "--match-head-commit", sha, "--delete-branch"},
       "gh does not match the folder's origin"},
      {"git@github.com:acme/app.git",
       {"gh", "pr", "merge", "7", "-R", "acme/app", "--admin"},
       "gh pr merge is not offered"},
      {"git@github.com:acme/app.git",
       {"gh", "pr", "list", "-R", "other/app", "--state", "open", "--limit", "50", "--json", "number"},
       "gh pr list is not offered"},
      // Three segments on GitLab: both slashes encoded.
      {"ssh://git@gitlab.example.com:2222/team/sub/app.git",
       {"glab", "api", "--hostname", "gitlab.example.com", "projects/team%2Fsub%2Fapp/jobs/12/trace"},
       ""},
      {"ssh://git@gitlab.example.com:2222/team/sub/app.git",
       {"glab", "api", "--hostname", "gitlab.example.com", "projects/team/sub/app/jobs/12/trace"},
       "glab api --hostname is not offered"},
      // A first segment with a dot would be read by glab as a host.
      {"git@gitlab.com:acme.io/app.git",
       {"glab", "mr", "list", "-R", "acme.io/app", "-F", "json", "-P", "50"},
       "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)",
       ErrorCode::no_remote},
      {"git@example.com:acme/app.git",
       {"gh", "api", "--hostname", "github.com", "user"},
       "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)",
       ErrorCode::no_remote},
      {"git@github.com:acme/app.git",
       {"gh", "pr", "comment", "3", "-R", "acme/app", "--body", verdict + "\n\nReason: ok"},
       ""},
      {"git@github.com:acme/app.git",
       {"gh", "pr", "comment", "3", "-R", "acme/app", "--body", verdict + "\n\nReason: ok\nmore"},
       "gh pr comment is not offered"},
      {"https://gitea.example.org/acme/app",
       {"tea", "api", "-i", "-X", "POST", "-d",
        "{\"Do\":\"merge\",\"head_commit_id\":\"" + sha + "\",\"delete_branch_after_merge\":true}",
        "repos/acme/app/pulls/4/merge"},
       ""},
      {"https://gitea.example.org/acme/app",
       {"tea", "api", "-i", "-X", "POST", "-d", "{\"Do\":\"squash\",\"head_commit_id\":\"" + sha + "\"}",
        "repos/acme/app/pulls/4/merge"},
       "tea api -i is not offered"},
  };
  // The repository is made anew for each row before the request goes out, since the service judges
  // the words by the origin it finds there. The path stays the same while the origin changes, so a
  // service that remembered an origin by folder would fail here.
  for (const auto& c : cases) {
    std::string root = project(h, c.url);
    auto r = s.call(exec(root, c.argv, true));
    // For refused rows `hostfs_refusal` turns the answer into a Failure, so both the code and the
    // text are compared, not the text alone.
    if (c.err.empty()) EXPECT_EQ(r.head["offered"], true) << c.url << ": " << exec_err_of(r);
    else EXPECT_EQ(hostfs_refusal(r.head), Failure(c.code, c.err)) << c.url << " " << c.argv[1];
  }
}

TEST(HostfsExec, ForgeRunsWithItsHostAndNoForeignToken) {
  TempHome h;
  for (auto tool : {"gh", "glab", "tea"}) argv_printer(h, tool);
  // Both variables are set before the service starts, because it takes them from its own
  // environment. Together they say that the token belongs to gitlab.com, and the origins below are
  // measured against that.
  testing::EnvGuard token("GITLAB_TOKEN", "secret-of-gitlab-com");
  testing::EnvGuard account("GITLAB_HOST", "gitlab.com");
  ServicePipe s(h.home());

  // A self-hosted GitLab that is not the account's: its token stays behind.
  std::string root = project(h, "git@gitlab.corp.example:team/app.git");
  // The request is not dry, so the printer runs in place of glab and its last line shows the
  // environment the service built for it.
  auto r = s.call(exec(root, {"glab", "mr", "view", "5", "-R", "team/app", "-F", "json"}));
  ASSERT_EQ(r.head["ok"], true) << exec_err_of(r);
  // GITLAB_HOST was gitlab.com when the service started and is now the origin's host, while TOKEN
  // is empty: a token for one host is not handed to a program that will talk to another. PROMPT=1
  // comes from the service too, since the test does not set that variable.
  EXPECT_EQ(r.body,
            "glab\nmr\nview\n5\n-R\nteam/app\n-F\njson\nGITLAB_HOST=gitlab.corp.example GH_HOST= TOKEN= PROMPT=1\n");
  // The account's own GitLab keeps it.
  root = project(h, "git@gitlab.com:team/app.git");
  // The same service answers with the token this time, because the origin's host equals the
  // account's. The choice is made for each request, not once at the start.
  r = s.call(exec(root, {"glab", "mr", "view", "5", "-R", "team/app", "-F", "json"}));
  EXPECT_NE(r.body.find("GITLAB_HOST=gitlab.com GH_HOST= TOKEN=secret-of-gitlab-com"), std::string::npos) << r.body;

  // tea gets the login of the origin's host, and refuses without one.
  root = project(h, "https://forgejo.example.org/acme/app.git");
  // No tea settings exist in this home yet, so no login can match. The code `needs_login` keeps
  // this apart from a call that is not offered, and the text names the host to sign in to.
  EXPECT_EQ(hostfs_refusal(s.call(exec(root, {"tea", "api", "-i", "user"})).head),
            Failure(ErrorCode::needs_login,
                    "tea has no login for forgejo.example.org on the host (sign in with tea login add)"));
  // The login that fits is the second, so taking the first one found would fail. Its address also
  // carries a user name, port 3000 and a trailing slash, while the origin has none of them: what
  // must agree is the host name. The name is in quotes and must come out without them. The file is
  // written while the service runs, so it has to be read when a request comes in.
  h.write(".config/tea/config.yml",
          "# tea\nlogins:\n  - name: other\n    url: https://gitea.com\n  - name: \"work\"\n"
          "    url: https://me@forgejo.example.org:3000/\n    token: t\npreferences: {}\n");
  r = s.call(exec(root, {"tea", "api", "-i", "repos/acme/app/pulls/12.diff"}));
  ASSERT_EQ(r.head["ok"], true) << exec_err_of(r);
  // The request did not contain `--login work`; the service put it in right after `api`. Only the
  // start of the output is compared, which leaves out the printer's line about the environment.
  EXPECT_TRUE(r.body.starts_with("tea\napi\n--login\nwork\n-i\nrepos/acme/app/pulls/12.diff\n")) << r.body;

  // A login's host also makes an origin a Gitea one.
  h.write(".config/tea/config.yml", "logins:\n- name: home\n  url: https://git.example.net\n");
  root = project(h, "https://git.example.net/acme/app.git");
  // The file above replaced the earlier logins, and nothing in the name git.example.net points to
  // a forge. The offer therefore rests on the login alone. The list items are not indented this
  // time, a form that YAML allows as well.
  EXPECT_EQ(s.call(exec(root, {"tea", "api", "-i", "user"}, true)).head["offered"], true);
}

}  // namespace
}  // namespace ondrel
