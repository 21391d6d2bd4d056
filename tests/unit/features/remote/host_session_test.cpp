// Agent sessions in the host's private tmux server: names, the start
// script's answer, the attach command's guard and scroll-back, and on the
// test server a real start, check, typing, listing and end.
#include "features/remote/host_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/process.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::SshRig;

TEST(HostSessionNames, SafeNameAndLaunchScript) {
  struct Case {
    const char* id;
    const char* name;
    const char* script;
  } cases[] = {
      {"abc-123", "cloud-abc-123", "launch-abc-123.sh"},
      {"a_b.c/d;rm", "cloud-abcdrm", "launch-abcdrm.sh"},
      {"", "cloud-", "launch-.sh"},
      {"caf\xc3\xa9", "cloud-caf", "launch-caf.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmux_safe_name(c.id), c.name) << c.id;
    EXPECT_EQ(launch_script_name(c.id), c.script) << c.id;
  }
}

TEST(HostSessionNames, StartFailureReason) {
  const std::string m = "[Ondrel] Could not start the session on this host:";
  EXPECT_FALSE(host_start_failure_reason("plain output\r\n"));
  EXPECT_EQ(host_start_failure_reason("x\r\n" + m + " tmux: no server\r\nmore"), "tmux: no server");
  EXPECT_EQ(host_start_failure_reason(m + "   \r\n"), "no reason given");
  EXPECT_EQ(host_start_failure_reason(m + " a\x1b[0mb\x07"), "a[0mb");
  EXPECT_EQ(host_start_failure_reason(m + " " + std::string(400, 'r'))->size(), 300u);
}

TEST(HostSessionSubmit, GoneByWhatTheFailureSays) {
  const std::pair<const char*, bool> cases[] = {
      {"can't find session: cloud-abc\n", true},
      {"no server running on /tmp/tmux-1000/cloud\n", true},
      {"the agent has ended there, only a shell is left (in cloud-abc)\n", true},
      {"error connecting to /tmp/tmux-1000/cloud (Permission denied)\n", false},
      {"", false},
  };
  for (const auto& [err, gone] : cases) EXPECT_EQ(submit_error_says_gone(err), gone) << err;
}

TEST(HostSessionStart, MadeLineBecomesTheRun) {
  auto run = parse_started_host_run("rig", "@@tmuxbin /usr/bin/tmux\n@@made $3 1700000000 4242 /tmp/tmux-1/cloud\n");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->tmux_id, "$3");
  EXPECT_EQ(run->created, 1700000000u);
  EXPECT_EQ(run->pane, 4242u);
  EXPECT_EQ(run->tmux_sock, "/tmp/tmux-1/cloud");
  EXPECT_EQ(run->tmux_bin, "/usr/bin/tmux");

  EXPECT_EQ(parse_started_host_run("rig", "@@tmuxbin /usr/bin/tmux\n").error(),
            "tmux did not report the session it started");
  EXPECT_EQ(parse_started_host_run("rig", "@@made $3 0 4242 /s\n").error(),
            "tmux reported an unusable session (@@made $3 0 4242 /s)");
  EXPECT_FALSE(parse_started_host_run("rig", "@@made 3 17 4242 /s\n"));
}

TEST(HostSessionStart, VariablesReachTmuxAsArguments) {
  HostSessionStart s{"rig",
                     "/home/u",
                     "s1",
                     "/home/u/src/p",
                     {{"MY_VAR", "it's"}, {"A-B", "x"}, {"A.B", "y"}, {"", "z"}, {"LANG", "en_US.UTF-8"}},
                     "run",
                     5,
                     1};
  const std::string script = start_host_session_script(s);
  const size_t tmux_line = script.find("new-session");
  ASSERT_NE(tmux_line, std::string::npos);
  // Each entry is one quoted argument, in the given order, between the
  // working folder and the start line; bad names are left out.
  EXPECT_NE(script.find(" -c '/home/u/src/p' -e 'MY_VAR=it'\\''s' -e 'LANG=en_US.UTF-8' '", tmux_line),
            std::string::npos)
      << script;
  for (const char* gone : {"A-B", "A.B", "'=z'"}) EXPECT_EQ(script.find(gone), std::string::npos) << gone;
  // The launch script reads the login profile, sets the variables again so
  // that they win over it, then runs the launch text as given.
  EXPECT_NE(script.find(R"(export MY_VAR='\''it'\''\'\'''\''s'\''
export LANG='\''en_US.UTF-8'\''
run' > "$__t")"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(" -x 10 -y 2 "), std::string::npos);
}

TEST(HostSessionAttach, PinnedTmuxAndScrollBack) {
  HostRun plain{"rig", "$1", 17, 4242, "", ""};
  auto argv = attach_host_session_cmd("rig", "/home/u", "s1", plain, false, 24);
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[argv.size() - 4], "--");
  const std::string& remote = argv.back();
  EXPECT_NE(remote.find("exec tmux -L cloud -u -f "), std::string::npos);
  EXPECT_EQ(remote.find("capture-pane"), std::string::npos);

  HostRun pinned{"rig", "$1", 17, 4242, "/usr/bin/tmux", "/tmp/tmux-1/cloud"};
  EXPECT_NE(attach_host_session_cmd("rig", "/home/u", "s1", pinned, false, 24).back().find("-S "), std::string::npos);

  auto pushed = [&](uint16_t rows) {
    std::string r = attach_host_session_cmd("rig", "/home/u", "s1", plain, true, rows).back();
    size_t from = r.find("\\033[0m"), to = r.find('\'', from);
    // The remote command is quoted once more for ssh: count "\n" pairs.
    std::string pushes = r.substr(from, to - from);
    size_t n = 0;
    for (size_t at = pushes.find("\\n"); at != std::string::npos; at = pushes.find("\\n", at + 2)) ++n;
    return n;
  };
  EXPECT_EQ(pushed(1), 2u);
  EXPECT_EQ(pushed(0), 2u);
  EXPECT_EQ(pushed(800), 500u);
}

TEST(HostSessionTyping, TextIsCleanedBeforeItIsPasted) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob\xff", "Zm9vYv8="}})
    EXPECT_EQ(encode_base64(in), out) << in;
  EXPECT_EQ(clean_typed_text("a\r\nb\rc\td\x1b[1m\xc2\x85"), "a\nb\nc\td[1m");
  std::string script = remote_submit_script("s1", "echo 'hi'", "cloud-msg-1-0-abcdefgh", 2300ms);
  EXPECT_NE(script.find("sleep 2.300\n"), std::string::npos);
  // The message itself only ever appears in base64.
  EXPECT_EQ(script.find("echo 'hi'"), std::string::npos);
  EXPECT_EQ(remote_submit_text("-x", "s1", "hi", std::nullopt).error().sentence, "invalid host");
  EXPECT_EQ(remote_submit_text("rig", "s1", std::string((1u << 20) + 1, 'a'), std::nullopt).error().sentence,
            "The message is too long.");
  EXPECT_EQ(remote_live_sessions("-x", {"a"}).error(), "invalid host -x");
}

TEST(HostSessionProof, AnswersAndRefusals) {
  struct Case {
    const char* out;
    std::string want;
  } cases[] = {
      {"OK 812 4242\nNO later\n", "812/4242"},
      {"x\nNO ss is missing on this host\n", "The host refused this connection's process: ss is missing on this host"},
      {"OK 1 4242\n", "the host's check answered nothing usable"},
      {"OK 812\n", "the host's check answered nothing usable"},
      {"ok 812 4242\nNO\n", "the host did not answer the check"},
  };
  for (const auto& c : cases) {
    auto got = read_host_proof_answer(c.out);
    EXPECT_EQ(got ? std::to_string(got->first) + "/" + std::to_string(got->second) : got.error(), c.want) << c.out;
  }
  const std::string good(64, 'a');
  EXPECT_EQ(verify_host_proof("rig", "s1", std::string(63, 'a')).error(), "invalid proof");
  EXPECT_EQ(verify_host_proof("rig", "s1", std::string(63, 'a') + "g").error(), "invalid proof");
  EXPECT_EQ(verify_host_proof("-rig", "s1", good).error(), "invalid proof");
  EXPECT_EQ(verify_host_proof("rig", "no-such-session", good).error(),
            "The app started no session no-such-session on a host (it runs on this computer, as an ACP agent, or "
            "has ended).");
}

// ---- on the test server

struct HostSession {
  explicit HostSession(SshRig* rig) : rig(rig) {
    static std::atomic<int> counter{0};
    id = "hs-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    folder = rig->home() + "/" + rig->scratch();
    rig->host_bash("mkdir -p " + process::shell_quote(folder));
  }
  ~HostSession() { end_host_session(SshRig::kAlias, id); }
  std::expected<HostRun, std::string> start(std::string launch_text) {
    return start_host_session(
        {SshRig::kAlias, rig->home(), id, folder, {{"ONDREL_RIG_VAR", "rig value"}}, std::move(launch_text), 80, 24});
  }
  std::string screen() {
    return rig->host_bash("tmux -L cloud capture-pane -p -t =" + tmux_safe_name(id) + ": 2>/dev/null || true");
  }
  bool wait_screen(std::string_view want) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(want) != std::string::npos) return true;
      usleep(100'000);
    }
    return false;
  }
  SshRig* rig;
  std::string id, folder;
};

TEST(HostSessionRig, StartsChecksTypesListsAndEnds) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostSession s(rig);
  rig->host_bash("mkdir -p ~/.local/share/reror-oradod && printf '%s' " +
                 process::shell_quote(std::string(kPrivateTmuxConf)) + " > ~/.local/share/reror-oradod/tmux.conf");
  auto run = s.start("echo \"ready:$ONDREL_RIG_VAR\"; bash --norc -i");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->alias, SshRig::kAlias);
  ASSERT_TRUE(s.wait_screen("ready:rig value")) << s.screen();

  // The launch script is private; the variable is in the tmux session's own
  // environment.
  EXPECT_EQ(rig->host_bash("stat -c %a ~/.local/share/reror-oradod/" + launch_script_name(s.id)), "600\n");
  EXPECT_EQ(rig->host_bash("tmux -L cloud show-environment -t =" + tmux_safe_name(s.id) + " ONDREL_RIG_VAR"),
            "ONDREL_RIG_VAR=rig value\n");

  auto same = check_host_session_same(SshRig::kAlias, s.id);
  ASSERT_TRUE(same) << same.error();
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->tmux_id, run->tmux_id);
  // The recorded tmux program gone (an upgrade): the session is still found.
  HostRun upgraded = *run;
  upgraded.tmux_bin = "/nonexistent/Cellar/tmux/3.3/bin/tmux";
  remember_host_run(remote_data_dir(), s.id, upgraded);
  auto still = check_host_session_same(SshRig::kAlias, s.id);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(*still);
  // Typing goes by the session's name on the private server: it reaches the
  // session whatever the recorded program.
  auto typed = remote_submit_text(SshRig::kAlias, s.id, "echo typed-$((6*7))", 150);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(s.wait_screen("typed-42")) << s.screen();
  auto entered = remote_press_enter(SshRig::kAlias, s.id);
  EXPECT_TRUE(entered) << entered.error();
  remember_host_run(remote_data_dir(), s.id, *run);
  // A run recorded for another host is not looked for at all.
  EXPECT_FALSE(*check_host_session_same(SshRig::kAltAlias, s.id));

  // The proof check runs there: no process holds a socket for this proof.
  auto proof = verify_host_proof(SshRig::kAlias, s.id, std::string(64, 'b'));
  ASSERT_FALSE(proof);
  EXPECT_TRUE(proof.error() == "The host refused this connection's process: no process holds this proof's socket" ||
              proof.error() == "The host refused this connection's process: ss is missing on this host")
      << proof.error();

  auto live = remote_live_sessions(SshRig::kAlias, {"nobody", s.id});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, std::vector<std::string>{s.id});

  rig->host_bash("tmux -L cloud kill-session -t =" + tmux_safe_name(s.id));
  EXPECT_FALSE(*check_host_session_same(SshRig::kAlias, s.id));
  EXPECT_TRUE(remote_live_sessions(SshRig::kAlias, {s.id})->empty());
  auto gone = remote_submit_text(SshRig::kAlias, s.id, "x", 0);
  ASSERT_FALSE(gone);
  // tmux's complaint stands as it came, its final line feed too.
  EXPECT_TRUE(gone.error().sentence.starts_with("The message could not be delivered on rig (")) << gone.error();
  EXPECT_TRUE(gone.error().sentence.ends_with("\n).")) << gone.error();
  EXPECT_EQ(gone.error().code, ErrorCode::session_gone);
}

TEST(HostSessionRig, TheAgentSeesWhatTheUsersProfileExports) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostSession s(rig);
  // bash reads the first of its login files; the session's own variables
  // win over the profile's.
  rig->host_bash(
      "cp -p ~/.bash_profile ~/.bash_profile.kept 2>/dev/null || true; "
      "printf '%s\\n' 'export RIG_FROM_PROFILE=\"seen there\"' 'export ONDREL_RIG_VAR=profile' "
      "'echo noisy' > ~/.bash_profile");
  auto run = s.start("echo \"env:$RIG_FROM_PROFILE:$ONDREL_RIG_VAR\"; exec bash --norc -i");
  const bool seen = run && s.wait_screen("env:seen there:rig value");
  rig->host_bash("rm -f ~/.bash_profile; mv ~/.bash_profile.kept ~/.bash_profile 2>/dev/null || true");
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(seen) << s.screen();
  EXPECT_EQ(s.screen().find("noisy"), std::string::npos) << s.screen();
}

TEST(HostSessionRig, TypingIntoAnEndedAgentIsRefused) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostSession s(rig);
  // The agent ended and its line went on to a shell: only the shell is left.
  ASSERT_TRUE(s.start("exec bash --norc -i")) << "start";
  auto typed = remote_submit_text(SshRig::kAlias, s.id, "rm -rf ~", 0);
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().sentence.find(std::string(kAgentEndedSentence)), std::string::npos) << typed.error();
  EXPECT_EQ(typed.error().code, ErrorCode::session_gone);
}

TEST(HostSessionRig, AttachRefusesASessionThatWasReplaced) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostSession s(rig);
  auto run = s.start("exec bash --norc -i");
  ASSERT_TRUE(run) << run.error();
  HostRun stale = *run;
  stale.created -= 1;  // as if the server had restarted under the same name
  auto argv = attach_host_session_cmd(SshRig::kAlias, rig->home(), s.id, stale, false, 24);
  auto cmd = process::Command::argv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  process::RunOptions opts;
  opts.input = "";
  opts.time_limit = 30s;
  auto out = process::run(cmd, opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 86);
  EXPECT_EQ(host_start_failure_reason(out->out + out->err),
            "its tmux session there is no longer the one Ondrel started. Start the session again.");
}

// ssh failing (code 255) reads as a session that is gone: the caller starts
// a new one.
TEST(HostSessionRig, UnreachableHostReadsAsAGoneSession) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  remember_host_run(remote_data_dir(), "refused-1", HostRun{SshRig::kRefused, "$1", 17, 4242, "", ""});
  auto same = check_host_session_same(SshRig::kRefused, "refused-1");
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  forget_host_run(remote_data_dir(), "refused-1");
}

}  // namespace
}  // namespace ondrel

// A tmux whose complaint opens with a blank line: pressing Enter still fails
// with the complaint, not with an empty sentence.
TEST(HostSessionRig, PressingEnterNamesAComplaintAfterABlankLine) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->host_bash(
      "mkdir -p ~/.local/bin && printf '%s\\n' '#!/bin/sh' \"printf '\\\\n\\\\nno server running here\\\\n' >&2\" "
      "'exit 1' > ~/.local/bin/tmux && chmod +x ~/.local/bin/tmux");
  auto entered = remote_press_enter(SshRig::kAlias, "s1");
  rig->host_bash("rm -f ~/.local/bin/tmux");
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error(), "no server running here");
}
