// Running scripts on a host and here, time limits, and the ssh error
// sentences, against the test sshd.
#include "features/remote/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.hpp"
#include "features/remote/ssh.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::SshRig;

TEST(RemoteRunner, BadAliasesAreRefusedBeforeAnythingRuns) {
  for (const std::string& alias : {std::string(129, 'a'), std::string(), std::string("-oProxyCommand=x"),
                                   std::string("a b"), std::string("a;b"), std::string("h\xc3\xa9")}) {
    EXPECT_EQ(ssh_run(alias, {"true"}, "", 5s).error().sentence, "invalid host") << alias;
    EXPECT_EQ(run_host_shell(alias, "true", std::nullopt, 5s).error(), "invalid host") << alias;
    EXPECT_EQ(run_host_bash(alias, "true", 5s).error().sentence, "invalid host") << alias;
    EXPECT_EQ(host_home(alias).error(), "invalid host") << alias;
  }
}

TEST(RemoteRunner, SshErrorSentences) {
  struct Case {
    const char* err;
    std::string sentence;
  } cases[] = {
      {"Host key verification failed.\r\n",
       "The host key of h is not known or changed. Open a shell on this computer and run \u201cssh h\u201d once to "
       "check and accept it."},
      {"Unable to negotiate: no matching host key type found",
       "The host key of h is not known or changed. Open a "
       "shell on this computer and run \u201cssh h\u201d "
       "once to check and accept it."},
      {"u@h: Permission denied (publickey).",
       "h refused the key. Check the IdentityFile of \u201ch\u201d in ~/.ssh/config."},
      {"ssh: Could not resolve hostname h: Name or service not known",
       "h is not a known host name or ~/.ssh/config alias."},
      {"  ssh: connect to host h port 22: Connection timed out\r\nmore",
       "h cannot be reached (ssh: connect to host h "
       "port 22: Connection timed out)."},
      {"ssh: connect to host h port 22: No route to host",
       "h cannot be reached (ssh: connect to host h port 22: No "
       "route to host)."},
      {"  something else  \nsecond", "something else"},
      // The first line is the first as received, even when it is blank.
      {"\nssh: connect to host h port 22: Connection timed out\n", "h cannot be reached ()."},
      {"\n", ""},
      {"", "h did not answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_ssh_error("h", c.err), c.sentence) << c.err;
}

// A host start that failed this way carries not_connected: the page attaches
// again later instead of giving the start up.
TEST(RemoteRunner, FailuresThatSayTheHostWasNotReached) {
  for (const char* text : {
           "box cannot be reached (ssh: connect to host 127.0.0.1 port 1: Connection refused).",
           "offline: box dropped the link",
           "Write failed: Broken pipe",
           "ssh: connect to host x: Operation timed out",
           "Connection closed by 127.0.0.1 port 22",
           "Connection reset by peer",
       })
    EXPECT_TRUE(host_unreached_text(text)) << text;
  for (const char* text : {
           "~/work/app is outside ~/src and ~/ondrel-orchestrator on box; the app only works there.",
           "box refused the key.",
           "box is not a known host name or ~/.ssh/config alias.",
           "start cancelled",
           "",
       })
    EXPECT_FALSE(host_unreached_text(text)) << text;
}

// A failure with a code is told by the code, whatever its words say; one
// without a code by its words.
TEST(RemoteRunner, AFailuresCodeTellsWhetherTheHostWasReached) {
  struct Case {
    Failure failure;
    bool unreached;
  };
  const Case cases[] = {
      {{ErrorCode::not_connected, "box dropped the link"}, true},
      {{ErrorCode::refused, "ssh: the session did not start"}, true},
      {{ErrorCode::unreachable, "no way there"}, true},
      {{ErrorCode::not_answering, "the other end went"}, true},
      {{ErrorCode::slow, "box did not answer within 25 s"}, false},
      {{ErrorCode::missing, "offline: box/a.txt"}, false},
      {{ErrorCode::cancelled, "Connection closed by 127.0.0.1 port 22"}, false},
      {{ErrorCode::permission_denied, "Write failed: Broken pipe"}, false},
      {Failure("Write failed: Broken pipe"), true},
      {Failure("box refused the key."), false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_unreached(c.failure), c.unreached) << c.failure;
}

TEST(RemoteRunner, StartFailureSentences) {
  EXPECT_EQ(explain_spawn_error("ssh", std::strerror(ENOENT)),
            "The OpenSSH client is not installed on this computer. Install it, then try again.");
  EXPECT_EQ(explain_spawn_error("ssh", std::strerror(EACCES)), "This computer does not let the app start ssh.");
  EXPECT_EQ(explain_spawn_error("ssh", std::strerror(EMFILE)),
            "ssh could not be started on this computer (too many open files).");
  EXPECT_EQ(explain_spawn_error("ssh", std::strerror(ETXTBSY)),
            "ssh could not be started on this computer (executable file busy).");

  // A start's failure is told by its code.
  const std::string no_ssh = "The OpenSSH client is not installed on this computer. Install it, then try again.";
  auto missing = process::run(process::Command::argv("/no/such/ssh"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(explain_spawn_failure("ssh", missing.error()), Failure(ErrorCode::not_installed, no_ssh));
  // The program is there, its working folder is not.
  auto no_folder = process::run(process::Command::argv("/bin/true").in("/no/such/folder"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(explain_spawn_failure("ssh", no_folder.error()),
            Failure(ErrorCode::no_folder, "ssh could not be started on this computer (no such file or directory)."));
  EXPECT_EQ(explain_spawn_failure("ssh", Failure(ErrorCode::permission_denied, "Operation not permitted")),
            Failure(ErrorCode::permission_denied, "This computer does not let the app start ssh."));
  EXPECT_EQ(explain_spawn_failure("ssh", Failure(std::strerror(EMFILE))),
            Failure("ssh could not be started on this computer (too many open files)."));
  // ssh started, but no thread for its pipes did.
  EXPECT_EQ(explain_spawn_failure("ssh", Failure(std::string(process::kNoThread))), Failure("failed to spawn thread"));
}

TEST(RemoteRunner, LocalRunsAndTheirLimits) {
  auto ok = LocalRunner{}("printf '%s' \"it's\"; cat; exit 0", std::string("in"), 20s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->out, "it'sin");

  auto failed = run_local_shell("echo oops >&2; exit 255", std::nullopt, 20s);
  ASSERT_TRUE(failed);  // 255 means nothing special here
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->err, "oops\n");

  // Output is kept whole, however large.
  auto big = run_local_shell("head -c 17000000 /dev/zero; head -c 17000000 /dev/zero >&2", std::nullopt, 60s);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->out.size(), 17000000u);
  EXPECT_EQ(big->err.size(), 17000000u);

  // What a background program writes after the script ended is read to
  // the end of the pipe; one that holds the pipe past the limit is a
  // time-out, not a shorter output.
  auto late = run_local_shell("(sleep 0.3; echo late) & echo early", std::nullopt, 20s);
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->ok);
  EXPECT_EQ(late->out, "early\nlate\n");
  EXPECT_EQ(run_local_shell("sleep 3 & echo early", std::nullopt, 1s).error(),
            "this computer did not finish within 1 s");

  auto killed = run_child_capture(process::Command::argv("bash", {"-c", "kill -9 $$"}), std::nullopt, 10s, "x");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);

  EXPECT_EQ(run_child_capture(process::Command::argv("sleep", {"30"}), std::nullopt, 300ms, "this computer").error(),
            "this computer did not finish within 0 s");
  EXPECT_EQ(run_child_capture(process::Command::argv("/nonexistent/prog"), std::nullopt, 1s, "lbl").error(),
            "lbl: No such file or directory");
}

TEST(RemoteRunner, HostScriptsRunOverSsh) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string host = SshRig::kAlias;

  // Single quotes and input bytes reach the host unchanged.
  auto quoted = HostRunner{host}("printf '%s|' \"it's\" 'a\"b'; cat", std::string("bytes\n"), 20s);
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_TRUE(quoted->ok);
  EXPECT_EQ(quoted->out, "it's|a\"b|bytes\n");

  // A script that fails is no runner error.
  auto three = run_host_shell(host, "echo out; echo err >&2; exit 3", std::nullopt, 20s);
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->ok);
  EXPECT_EQ(three->out, "out\n");
  EXPECT_EQ(three->err, "err\n");

  auto bash = run_host_bash(host, "echo \"$0\"; exit 7", 20s);
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->exit_code, 7);
  EXPECT_FALSE(bash->success);
  EXPECT_EQ(bash->out, "bash\n");

  auto big = ssh_run(host, {"head", "-c", "17000000", "/dev/zero"}, "", 60s);
  ASSERT_TRUE(big && big->success);
  EXPECT_EQ(big->out.size(), 17000000u);

  auto words = ssh_run(host, {"echo", "a", "b"}, "", 20s);
  ASSERT_TRUE(words && words->success);
  EXPECT_EQ(words->out, "a b\n");

  // An error output in another encoding keeps its words; only the bytes
  // that are not UTF-8 are replaced.
  auto latin = ssh_run(host, {"bash", "-s"}, "printf 'caf\\351 refused\\n' >&2; exit 4", 20s);
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->exit_code, 4);
  EXPECT_EQ(latin->err, "caf\uFFFD refused\n");

  auto home = host_home(host);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, rig->home());

  // The clean bash sees only HOME, the C locale and the fixed PATH.
  // (bash's own PWD, OLDPWD, SHLVL and _ aside.)
  auto clean = run_host_clean_bash(
      host, "echo \"$PATH\"; echo \"$HOME\"; env | cut -d= -f1 | grep -vxE 'PWD|OLDPWD|SHLVL|_' | sort | tr '\\n' ' '",
      20s);
  ASSERT_TRUE(clean && clean->success);
  EXPECT_EQ(clean->out, "/usr/bin:/bin\n" + rig->home() + "\nHOME LC_ALL PATH ");
}

// The prelude saves the computed PATH on the host, private, and later
// scripts load it.
TEST(RemoteRunner, PathPreludeSavesThePathOnTheHost) {
  // One fixed line, the same on every host.
  EXPECT_EQ(path_prelude().size(), 381u);
  EXPECT_EQ(path_prelude().find('\n'), std::string::npos);
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->host_bash("rm -f ~/.local/share/reror-oradod/path.env");
  auto first = run_host_bash(SshRig::kAlias, "echo \"$PATH\"", 20s);
  ASSERT_TRUE(first && first->success);
  // (Node's own folder comes first when an earlier test installed it on the rig.)
  std::string ours = rig->home() + "/.local/bin:" + rig->home() + "/.cargo/bin:";
  EXPECT_NE(first->out.find(ours), std::string::npos) << first->out;
  std::string saved = rig->host_bash(
      "cat ~/.local/share/reror-oradod/path.env; stat -c %a ~/.local/share/reror-oradod/path.env");
  EXPECT_TRUE(saved.starts_with("export PATH=")) << saved;
  EXPECT_NE(saved.find(ours), std::string::npos) << saved;
  EXPECT_TRUE(saved.ends_with("\n600\n")) << saved;

  rig->host_bash("echo 'export PATH=/usr/bin:/bin:/saved/marker' > ~/.local/share/reror-oradod/path.env");
  auto second = run_host_shell(SshRig::kAlias, "echo \"$PATH\"", std::nullopt, 20s);
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(second->out, "/usr/bin:/bin:/saved/marker\n");
  rig->host_bash("rm -f ~/.local/share/reror-oradod/path.env");
}

// Each failing alias of the rig gives its sentence, from every runner.
TEST(RemoteRunner, SshFailuresBecomeSentences) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  struct Case {
    const char* alias;
    std::string start;
  } cases[] = {
      {SshRig::kWrongKey, "rig-wrongkey refused the key. Check the IdentityFile of \u201crig-wrongkey\u201d"},
      {SshRig::kChangedKey, "The host key of rig-changedkey is not known or changed."},
      {SshRig::kRefused, "rig-refused cannot be reached (ssh: connect to host 127.0.0.1 port "},
      {SshRig::kNowhere, "rig-nowhere is not a known host name or ~/.ssh/config alias."},
  };
  for (const auto& c : cases) {
    auto shell = run_host_shell(c.alias, "true", std::nullopt, 20s);
    ASSERT_FALSE(shell) << c.alias;
    EXPECT_TRUE(shell.error().starts_with(c.start)) << shell.error();
    auto raw = run_host_bash(c.alias, "true", 20s);
    ASSERT_TRUE(raw) << raw.error();  // ssh_run leaves 255 to its callers
    EXPECT_EQ(raw->exit_code, 255);
    EXPECT_TRUE(explain_ssh_error(c.alias, raw->err).starts_with(c.start)) << raw->err;
    EXPECT_TRUE(host_home(c.alias).error().starts_with(c.start));
  }
  auto refused = run_host_shell(SshRig::kRefused, "true", std::nullopt, 20s).error();
  EXPECT_TRUE(refused.ends_with(": Connection refused).")) << refused;

  // A listener that never answers: the limit ends the run, in whole seconds.
  EXPECT_EQ(run_host_shell(SshRig::kSilent, "true", std::nullopt, 2500ms).error(),
            "rig-silent did not finish within 2 s");
  EXPECT_EQ(ssh_run(SshRig::kSilent, {"true"}, "", 1500ms).error(),
            Failure(ErrorCode::slow, "rig-silent did not answer within 1 s"));
}

// sshd's default of ten sessions on one connection: an eleventh script
// while ten sessions ride on the host's shared connection is refused there,
// and ssh runs it over a connection of its own instead, without waiting.
TEST(RemoteRunner, BeyondTheSessionLimitOfAConnectionScriptsStillRun) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string host = SshRig::kTenSessions;
  std::vector<process::Child> held;
  for (int i = 0; i < 10; ++i) {
    auto cmd = ssh_command(host);
    cmd.args.insert(cmd.args.end(), {"-T", host, "--", "echo up; exec sleep 60"});
    auto child = process::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    ASSERT_TRUE(child) << child.error();
    char buf[3] = {};
    ASSERT_EQ(::read(child->stdout_pipe().get(), buf, 3), 3) << "session " << i << " did not open";
    held.push_back(std::move(*child));
  }
  const auto started = std::chrono::steady_clock::now();
  auto over = run_host_shell(host, "echo hi", std::nullopt, 20s);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(process::utf8_lossy(over->out), "hi\n");
  EXPECT_NE(process::utf8_lossy(over->err).find("Session open refused by peer"), std::string::npos)
      << "the limit was not reached: " << process::utf8_lossy(over->err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (auto& c : held) {
    c.kill_group(SIGKILL);
    c.wait();
  }
  close_host_master(host);
}

}  // namespace
}  // namespace ondrel
