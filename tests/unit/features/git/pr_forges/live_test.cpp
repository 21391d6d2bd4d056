// The web-API forges end to end: a python3 HTTPS server with a throwaway
// certificate on 127.0.0.1 (reached as gitea.localhost and
// bitbucket.localhost), real curl, and git's real credential helpers in a
// home folder of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/login_env.hpp"
#include "features/git/git_fixture.hpp"
#include "features/git/pr_forges/child_input.hpp"
#include "features/git/pr_forges/pull_requests.hpp"
#include "features/git/pr_forges/sign_in.hpp"
#include "features/git/requests.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GitSandbox;

// Planted in git's credential store and then looked for in command lines and in the Authorization
// header. It is distinctive enough that a hit in /proc cannot be a coincidence.
constexpr std::string_view kSecret = "s3cret-Token-4711";

// Running, not merely a zombie waiting for its new parent to reap it.
bool alive(pid_t pid) {
  // The line reads like "12 (name) S 1 ...", and the name may itself hold spaces or parentheses,
  // so the search is for the last ')'. The state letter stands two characters after it. A process
  // that is gone leaves the string empty, which counts as not alive.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid is written by a shell in another process, so the file has to be waited for before it can
// be parsed.
pid_t read_pid(const fs::path& file) {
  ondrel::testing::eventually([&] { return fs::exists(file); }, 5s, 25ms);
  return static_cast<pid_t>(std::stol(testing::read_text(file)));
}

// Tests and server talk through files in server_dir: the server leaves "port" and "cert.pem"
// there, reads "answers.json" and logs what it received to "requests.jsonl". Tests script an
// answer, call the forge functions and then read the log.
class WebForgeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    home = s.mkdir("home");
    s.set_env("HOME", home.string());
    s.set_env("SHELL", "/bin/bash");
    s.set_env("XDG_CONFIG_HOME", std::nullopt);
    // Dropped after HOME and SHELL have changed, so that an environment remembered from an earlier
    // test does not reach this one.
    reset_login_env_cache();

    server_dir = s.mkdir("server");
    // The server's stderr is inherited, so a Python traceback shows up in the test's output
    // instead of being lost.
    auto started = process::spawn(process::Command::argv("python3", {std::string(ONDREL_TEST_SOURCE_DIR) +
                                                                         "/tests/unit/support/https_forge_server.py",
                                                                     server_dir.string()}),
                                  process::Stdio::Null, process::Stdio::Null, process::Stdio::Inherit);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The port is not known beforehand: the file both announces it and signals that the server is
    // up. The assertion after the wait stops the test here when the server did not start, before
    // an empty port gets into URLs.
    ondrel::testing::eventually([&] { return fs::exists(server_dir / "port"); }, 10s, 25ms);
    ASSERT_TRUE(fs::exists(server_dir / "port"));
    port = testing::read_text(server_dir / "port");
    // curl reads this variable for its trusted certificates, so the throwaway certificate passes
    // the normal check and verification need not be turned off.
    s.set_env("CURL_CA_BUNDLE", (server_dir / "cert.pem").string());

    // git keeps the login for the test server with its "store" helper.
    s.write("gitconfig", testing::read_text(s.path("gitconfig")) + "[credential]\n\thelper = store\n");
    // Written straight into the store's file: a command line holding the
    // secret would show in the process list the tests of this file scan.
    s.write("home/.git-credentials", "https://me:" + std::string(kSecret) + "@gitea.localhost:" + port + "\n");
    fs::permissions(home / ".git-credentials", fs::perms::owner_read | fs::perms::owner_write);
    // The empty commit gives HEAD something to point at, so "feat" is a real branch. The remote is
    // never fetched; it just supplies the address the forge code parses.
    s.sh(
        "git init -q repo && cd repo && git commit -q --allow-empty -m one && git checkout -q -b feat && "
        "git remote add origin https://gitea.localhost:" +
        port + "/me/app.git");
    repo = s.path("repo").string();
  }
  void TearDown() override {
    // The group is killed when the wait worked and reported no exit yet. One test stops the server
    // itself, and signalling its group a second time could reach an unrelated process.
    if (auto running = server.try_wait(); running && !*running) kill_child_group(server);
    reset_login_env_cache();
  }

  // Replaces the whole script. Tests call it again between requests while the same server keeps
  // running.
  void answer(const Json& answers) { s.write("server/answers.json", json::dump(answers)); }
  // One JSON object per line in order of arrival, so back() is the latest request.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(testing::read_text(server_dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::string gitea() const { return "https://gitea.localhost:" + port + "/me/app.git"; }
  // A first credential helper that sleeps (with a grandchild) while the
  // file "slow" exists, and otherwise leaves the answer to "store".
  void slow_helper() {
    // The script drains its input first, so git can finish writing the request. "sleep" runs in
    // the background to be a grandchild with a known pid, and "wait" keeps the script itself alive
    // beside it. Without the "slow" file it prints nothing, and git goes on to the next helper.
    s.write("helper.sh", "#!/bin/bash\ncat >/dev/null\nif [ -f '" + s.path("slow").string() +
                             "' ]; then\n  sleep 300 &\n  echo $! > '" + s.path("grandchild").string() +
                             "'\n  wait\nfi\n");
    fs::permissions(s.path("helper.sh"), fs::perms::owner_all);
    // Replaces the earlier configuration. Git asks helpers in the order listed, so the script has
    // to stand before "store".
    s.write("gitconfig", "[credential]\n\thelper = " + s.path("helper.sh").string() + "\n\thelper = store\n");
    s.write("slow", "");
  }

  // Declared first and so destroyed last: the sandbox outlives the server handle.
  GitSandbox s;
  fs::path home, server_dir;
  process::Child server;
  std::string port, repo;
};

TEST_F(WebForgeLive, OpeningPostsTheBodyWithTheStoredLoginAndNoSecretInTheProcessList) {
  // The delay holds the request open long enough for the scan of /proc below to meet the running
  // curl.
  answer({{{"method", "POST"},
           {"path", "/api/v1/repos/me/app/pulls"},
           {"status", 201},
           {"delay", 1},
           {"body", {{"number", 12}, {"state", "open"}, {"title", "WIP: Add x"}}}}});
  // The call blocks until the forge answers, so it needs a thread of its own. launch::async is
  // required: a deferred task never reports ready from wait_for, and the loop below would not end.
  auto opening = std::async(std::launch::async, [&] {
    return open_pull_request(repo, gitea(), "feat", "main", "Add x", "Line one\nline \"two\"", true);
  });
  // While the request runs, no process's command line holds the secret.
  bool saw_curl = false;
  while (opening.wait_for(20ms) != std::future_status::ready) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string cmdline = testing::proc_cmdline(entry.path());
      EXPECT_EQ(cmdline.find(kSecret), std::string::npos) << cmdline;
      // Proves that the scan overlapped with a curl started by its absolute path. Without this,
      // finding no secret would prove nothing.
      if (cmdline.starts_with("/") && cmdline.find("curl") != std::string::npos) saw_curl = true;
    }
  }
  EXPECT_TRUE(saw_curl);
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error();
  // The scripted answer holds a number but no address, so the page is put together from the
  // remote: ".../me/app.git" and 12 give ".../me/app/pulls/12".
  const std::string page = "https://gitea.localhost:" + port + "/me/app/pulls/12";
  EXPECT_EQ(record_text(*opened), json::dump(Json{{"url", page}, {"output", "Pull request #12 opened: " + page}}));

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], basic_authorization("me", kSecret));
  // Compared as text, which also fixes the key order and the escaping. The draft flag has no field
  // of its own here: it travels as the "WIP: " prefix on the title.
  EXPECT_EQ(seen[0]["body"], R"({"head":"feat","base":"main","title":"WIP: Add x","body":"Line one\nline \"two\""})");

  // The forge's message has two spaces before "invalid"; the sentence shown has one, so runs of
  // blanks are collapsed.
  answer({{{"method", "POST"}, {"status", 401}, {"body", {{"message", "token is  invalid"}}}}});
  EXPECT_EQ(open_pull_request(repo, gitea(), "feat", "main", "T", "", false).error(),
            Failure(ErrorCode::needs_login,
                    "HTTP 401: authentication failed at gitea.localhost:" + port + ". token is invalid"));
  // A success status alone is not enough: without a request number there is no page to report.
  answer({{{"method", "POST"}, {"status", 201}, {"body", {{"id", 3}}}}});
  EXPECT_EQ(open_pull_request(repo, gitea(), "feat", "main", "T", "", false).error(),
            Failure("The forge did not describe the new pull request."));
  // The redirect is reported, not followed, so neither the text nor the login goes on to the other
  // host.
  answer({{{"method", "POST"}, {"status", 301}, {"location", "https://elsewhere.localhost/"}}});
  EXPECT_EQ(open_pull_request(repo, gitea(), "feat", "main", "T", "", false).error(),
            Failure("HTTP 301 from gitea.localhost:" + port));
}

TEST_F(WebForgeLive, TheGitTabFindsTheBranchsRequestPassingOverForks) {
  // Both requests come from a branch called "feat", so the name alone cannot decide. Number 4
  // belongs to other/app and is passed over; number 5 matches me/app although the forge spells it
  // "ME/App".
  answer({{{"method", "GET"},
           {"path", "/api/v1/repos/me/app/pulls?state=open&sort=recentupdate&limit=50"},
           {"body", Json::parse(R"([
             {"number":4,"state":"open","title":"Fork's","head":{"ref":"feat","repo":{"full_name":"other/app"}}},
             {"number":5,"state":"open","title":"Ours","draft":true,"head":{"ref":"feat","repo":{"full_name":"ME/App"}}}])")}}});
  auto found = pull_request_status(repo, "gitea");
  EXPECT_EQ(record_text(found), json::dump(Json{{"url", "https://gitea.localhost:" + port + "/me/app/pulls/5"},
                                                {"number", 5},
                                                {"state", "OPEN"},
                                                {"title", "Ours"},
                                                {"draft", true}}));
  EXPECT_EQ(requests().back()["authorization"], basic_authorization("me", kSecret));

  // The sheet's opening goes the same way; the forge's refusal is shown.
  answer({{{"method", "POST"}, {"status", 409}}});
  auto opened = open_branch_pull_request(repo, "gitea", "T", "", "main", false);
  EXPECT_EQ(opened ? "" : opened.error().sentence, "HTTP 409 from gitea.localhost:" + port);
  // An answer past the output cap loses the status curl writes last; what
  // was kept ends in "20" and must not read as one, nor as no answer.
  std::string lines;
  // 3 << 20 rounds of 3 bytes make 9 MiB, past the 8 MiB cap. 8388608 is 3 * 2796202 + 2, so the
  // cut falls right after a "20".
  for (int i = 0; i < 3 << 20; ++i) lines += "20\n";
  answer({{{"method", "POST"}, {"status", 201}, {"body", lines}}});
  opened = open_branch_pull_request(repo, "gitea", "T", "", "main", false);
  EXPECT_EQ(opened ? "" : opened.error().sentence,
            "The forge answered with more than 8 MiB, more than Ondrel reads; the answer was not used.");

  // Without a login for the host, or with the server gone, nothing is found.
  EXPECT_FALSE(find_open_pull_request(repo, "https://bitbucket.localhost:" + port + "/scm/P/app.git", "feat"));
  // Stopped before TearDown to make the connection fail. The status lookup then answers with
  // nothing instead of an error.
  kill_child_group(server);
  EXPECT_FALSE(pull_request_status(repo, "gitea"));
}

TEST_F(WebForgeLive, PlainHttpIsRefusedBeforeGitIsAsked) {
  // A tripwire: the "!" makes git run the rest as a shell command, so the file "asked" appears as
  // soon as git is asked for a login.
  s.write("gitconfig", "[credential]\n\thelper = !touch '" + s.path("asked").string() + "'\n");
  EXPECT_EQ(
      open_pull_request(repo, "http://gitea.localhost:" + port + "/me/app.git", "feat", "main", "T", "", false).error(),
      Failure(ErrorCode::insecure_remote,
              "gitea.localhost:" + port +
                  " is reached over plain http: Ondrel sends a sign-in over HTTPS only. Switch the remote to its "
                  "https:// address, then try again."));
  EXPECT_FALSE(fs::exists(s.path("asked")));
  EXPECT_TRUE(requests().empty());

  // No login kept: the sign-in sentence names the host twice.
  EXPECT_EQ(forge_sign_in(repo, *parse_forge_remote(gitea())).error(),
            Failure(ErrorCode::needs_login, "No sign-in for gitea.localhost:" + port +
                                                ": authentication required. Ondrel uses the login git keeps for "
                                                "gitea.localhost:" +
                                                port +
                                                " over HTTPS (your credential helper); store an app password or "
                                                "access token there, then try again."));
  // Shows that the tripwire does fire, which gives the earlier check for a missing file its
  // meaning. touch prints nothing, so git ends up without a login.
  EXPECT_TRUE(fs::exists(s.path("asked")));

  // A password longer than the answer's cap gives no login from its start.
  s.write(
      "big.sh",
      "#!/bin/sh\ncat >/dev/null\nprintf 'username=me\\npassword='\nhead -c 2000000 /dev/zero | tr '\\0' y\necho\n");
  fs::permissions(s.path("big.sh"), fs::perms::owner_all);
  s.write("gitconfig", "[credential]\n\thelper = " + s.path("big.sh").string() + "\n");
  // The helper writes a password of 2000000 bytes against a cap of 1048576. A shortened password
  // must not be sent as if it were whole.
  EXPECT_EQ(forge_sign_in(repo, *parse_forge_remote(gitea())).error().sentence,
            "The sign-in helper's answer for gitea.localhost:" + port +
                " was longer than 1 MiB, more than Ondrel reads; no sign-in was sent.");
}

TEST_F(WebForgeLive, ASlowHelperIsStoppedWithItsGroupAndNeverAskedTwice) {
  slow_helper();
  const auto remote = *parse_forge_remote(gitea());
  // Runs in the background with a limit of 2 s, so that a second request can be made while the
  // helper still hangs.
  auto first = std::async(std::launch::async, [&] { return forge_sign_in(repo, remote, 2s); });
  // Once the pid is there the helper is certainly running, so the next call overlaps with it. That
  // call has to return before the first one reaches its limit.
  pid_t grandchild = read_pid(s.path("grandchild"));
  EXPECT_TRUE(alive(grandchild));

  EXPECT_EQ(forge_sign_in(repo, remote).error(), Failure(ErrorCode::helper_busy,
                                                         "The sign-in helper is still answering an earlier request for "
                                                         "gitea.localhost:" +
                                                             port + ". Try again in a moment."));
  // The sentence speaks of 15 seconds even though this call passes 2 s: the figure is fixed text,
  // not taken from the argument.
  EXPECT_EQ(first.get().error(),
            Failure(ErrorCode::helper_silent,
                    "The sign-in helper did not answer within 15 seconds and was stopped. If it shows a dialog "
                    "(Keychain, Touch ID), allow it, then try again."));
  // The sleeping grandchild dies only if the whole group is signalled, not just git. Its end is
  // not immediate, hence the polling.
  ondrel::testing::eventually([&] { return !alive(grandchild); }, 20s, 25ms);
  EXPECT_FALSE(alive(grandchild));

  // With the file gone the script stays silent and "store" answers. Success here also shows that
  // the stopped request no longer marks the host as busy.
  fs::remove(s.path("slow"));
  auto again = forge_sign_in(repo, remote);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, basic_authorization("me", kSecret));
}

// run_with_input answers with one of three outcomes. A program that ran and exited non-zero still
// counts as finished, with success false; ChildFailed is for runs that could not be started or
// fed.
TEST(ChildInput, OutcomesOfARun) {
  auto sh = [](std::string script) { return process::Command::argv("/bin/sh", {"-c", std::move(script)}); };

  auto quiet = run_with_input(sh("exit 1"), "", 5s);
  ASSERT_TRUE(std::holds_alternative<ChildFinished>(quiet));
  EXPECT_FALSE(std::get<ChildFinished>(quiet).success);
  EXPECT_EQ(std::get<ChildFinished>(quiet).out, "");
  EXPECT_EQ(std::get<ChildFinished>(quiet).err, "");

  auto echoed = run_with_input(sh("cat; echo oops >&2"), "hello", 5s);
  ASSERT_TRUE(std::holds_alternative<ChildFinished>(echoed));
  EXPECT_TRUE(std::get<ChildFinished>(echoed).success);
  EXPECT_EQ(std::get<ChildFinished>(echoed).out, "hello");
  EXPECT_EQ(std::get<ChildFinished>(echoed).err, "oops\n");

  // Output past the cap is read and dropped.
  auto capped = run_with_input(sh("head -c 100000 /dev/zero"), "", 5s, 1000);
  ASSERT_TRUE(std::holds_alternative<ChildFinished>(capped));
  // The first 1000 of 100000 bytes are kept and the cut is flagged. The rest still has to be read,
  // or the child could block on a full pipe.
  EXPECT_EQ(std::get<ChildFinished>(capped).out.size(), 1000u);
  EXPECT_TRUE(std::get<ChildFinished>(capped).out_cut);
  // The boundary: output of exactly the cap's size is complete and not flagged as cut.
  auto full = run_with_input(sh("head -c 1000 /dev/zero"), "", 5s, 1000);
  EXPECT_FALSE(std::get<ChildFinished>(full).out_cut);

  // Input that went into the pipe may go unread.
  EXPECT_TRUE(std::holds_alternative<ChildFinished>(run_with_input(sh("sleep 0.2"), "unread", 5s)));
  // Input that cannot be delivered is a failure.
  auto refused = run_with_input(sh("exec 0<&-; sleep 0.2"), std::string(1 << 20, 'x'), 5s);
  // 1 MiB does not fit into a pipe's default buffer on Linux, so the write is still under way when
  // the shell closes its stdin. The sleep keeps the child alive meanwhile, so the failure comes
  // from the closed pipe and not from the child's exit.
  ASSERT_TRUE(std::holds_alternative<ChildFailed>(refused));
  EXPECT_EQ(std::get<ChildFailed>(refused).text, "Broken pipe");

  auto missing = run_with_input(process::Command::argv("/nonexistent/program"), "", 5s);
  ASSERT_TRUE(std::holds_alternative<ChildFailed>(missing));
  EXPECT_EQ(std::get<ChildFailed>(missing).text, "No such file or directory");
}

// The shell leaves a background sleep behind and waits for it. Killing the shell alone would let
// that sleep live on for 300 seconds.
TEST(ChildInput, ATimeOutEndsTheWholeGroup) {
  testing::Sandbox s;
  const auto start = std::chrono::steady_clock::now();
  auto run = run_with_input(
      process::Command::argv("/bin/sh", {"-c", "sleep 300 & echo $! > '" + s.path("pid").string() + "'; wait"}), "",
      1s);
  EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(run));
  // Guards against a run that is given up before its limit.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  pid_t grandchild = read_pid(s.path("pid"));
  ondrel::testing::eventually([&] { return !alive(grandchild); }, 20s, 25ms);
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
}  // namespace ondrel::git
