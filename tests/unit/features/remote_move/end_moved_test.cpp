// Ending a moved-back session's agent on its host, against a real tmux
// server on a private socket (the host script runs through bash here), and
// the commands' argument checks through the dispatcher.
#include "features/remote_move/end_moved.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "app_api/app_state.hpp"
#include "base/process.hpp"
#include "features/remote_move/pending_backs.hpp"
#include "support/command_call.hpp"
#include "support/remote_data_dir.hpp"

namespace ondrel {
namespace {

using testing::RemoteDataDir;

// Gives each test a tmux server of its own on a socket in the sandbox, so ending that server
// cannot touch one the person is using. The "host" is this machine with HOME set to the test's
// data folder.
class EndMoved : public ::testing::Test {
 protected:
  void SetUp() override {
    // The full path is kept because it goes into each HostRun as the tmux to call. Its trailing
    // newline has to go, or it would become part of the quoted program name.
    tmux_bin_ = sh("command -v tmux");
    while (!tmux_bin_.empty() && tmux_bin_.back() == '\n') tmux_bin_.pop_back();
    if (tmux_bin_.empty()) GTEST_SKIP() << "no tmux";
    sock_ = d_.sandbox.path("t.sock").string();
    tmux_ = process::shell_quote(tmux_bin_) + " -S " + process::shell_quote(sock_);
  }
  void TearDown() override {
    // tmux_ is still empty when SetUp skipped, and then there is no server to end. Otherwise the
    // server must be killed here, or its 600 second sleeps would outlive the test.
    if (!tmux_.empty()) sh(tmux_ + " kill-server 2>/dev/null; true");
  }

  // Answers standard output only. A command that fails or cannot start is not reported, so callers
  // judge by whether the text is empty.
  std::string sh(const std::string& s) {
    auto r = process::run(process::Command::argv("/bin/bash", {"-c", s}).env("HOME", d_.path.string()));
    return r ? r->out : std::string();
  }
  // The host side, run here: counts its calls.
  move::HostBash bash() {
    // The function holds `this` and must not outlive the fixture. A script that ran and failed
    // still answers an SshOutput with its code; the error branch is only for a process that could
    // not be run.
    return [this](const std::string& script, Limit) -> SshRun {
      ++calls_;
      auto r = process::run(process::Command::argv("/bin/bash", {"-c", script}).env("HOME", d_.path.string()));
      if (!r) return std::unexpected(r.error().sentence);
      return SshOutput{r->out, r->err, r->status.code, r->success()};
    };
  }
  // Starts a session and reads back what identifies it: tmux's id, the creation time and the
  // pane's process. An answer of "$0 1700000000 4242" gives the id "$0", created 1700000000 and
  // pane 4242. "-f /dev/null" keeps the person's tmux settings out.
  HostRun start(const std::string& id) {
    sh(tmux_ + " -f /dev/null new-session -d -s cloud-" + id + " 'sleep 600'");
    const std::string info = sh(tmux_ + " display-message -p -t cloud-" + id +
                                " '#{session_id} #{session_created} #{pane_pid}'");
    // "%31s" below leaves one of the 32 bytes for the closing zero; the two sizes must change
    // together.
    char tid[32] = {};
    unsigned long long created = 0;
    unsigned pane = 0;
    EXPECT_EQ(std::sscanf(info.c_str(), "%31s %llu %u", tid, &created, &pane), 3) << info;
    return HostRun{"box", tid, created, pane, tmux_bin_, sock_};
  }
  // The "=" asks tmux for exactly this name. Without it a prefix would do, and cloud-s10 could
  // answer for cloud-s1.
  bool alive(const std::string& id) {
    return !sh(tmux_ + " has-session -t =cloud-" + id + " 2>/dev/null && echo y").empty();
  }
  size_t pending() { return load_pending_backs(d_.path / kPendingBacksFile).size(); }

  RemoteDataDir d_;
  std::string tmux_bin_, sock_, tmux_;
  int calls_ = 0;
};

TEST_F(EndMoved, EndsTheRecordedSessionThenForgetsItsRunAndRecord) {
  const HostRun run = start("s1");
  remember_host_run(d_.path, "s1", run);
  auto at = mark_pending_back(d_.path, "box", "s1");
  ASSERT_TRUE(at);
  // The record names its host: another one is refused and changes nothing.
  EXPECT_EQ(move::end_moved_session(d_.path, "other", "s1", *at, bash()).error().sentence, "invalid session");
  EXPECT_EQ(pending(), 1u);

  ASSERT_TRUE(move::end_moved_session(d_.path, "box", "s1", *at, bash()));
  EXPECT_FALSE(alive("s1"));
  EXPECT_FALSE(host_run_for(d_.path, "s1"));
  EXPECT_EQ(pending(), 0u);
  // One call in all: the attempt for "other" was refused before the host was asked.
  EXPECT_EQ(calls_, 1);

  // Nothing pending, or a record without a run: the host is not asked.
  ASSERT_TRUE(move::end_moved_session(d_.path, "box", "s1", std::nullopt, bash()));
  // "s2" has a mark but no remembered run, so there is nothing to end on the host and the record
  // is simply dropped.
  ASSERT_TRUE(mark_pending_back(d_.path, "box", "s2"));
  ASSERT_TRUE(move::end_moved_session(d_.path, "box", "s2", std::nullopt, bash()));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(calls_, 1);
}

TEST_F(EndMoved, ANewerSessionUnderTheRecordedIdSurvives) {
  // The order matters: the mark is made while the old run is remembered, and only then does the
  // live one replace it. The record therefore stands for the old run, whose creation time and pane
  // differ from the live session's.
  const HostRun now = start("s1");
  HostRun old = now;
  old.created -= 1000;  // the recorded session was an earlier one
  old.pane += 1;
  remember_host_run(d_.path, "s1", old);
  ASSERT_TRUE(mark_pending_back(d_.path, "box", "s1"));
  remember_host_run(d_.path, "s1", now);  // started on the host again since

  ASSERT_TRUE(move::end_moved_session(d_.path, "box", "s1", std::nullopt, bash()));
  EXPECT_TRUE(alive("s1"));
  // The remembered run stays as well, since it is no longer the one the record was made for.
  EXPECT_EQ(host_run_for(d_.path, "s1"), now);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(EndMoved, TheRecordStaysWhenTheAgentMayStillRun) {
  const HostRun run = start("s1");
  remember_host_run(d_.path, "s1", run);
  ASSERT_TRUE(mark_pending_back(d_.path, "box", "s1"));

  auto unreachable = [](const std::string&, Limit) -> SshRun {
    return std::unexpected(std::string("box did not answer within 15 s"));
  };
  EXPECT_EQ(move::end_moved_session(d_.path, "box", "s1", std::nullopt, unreachable).error().sentence,
            "box did not answer within 15 s");
  // The SSH client's own failure (255) is a non-zero status like any other.
  for (const auto& [code, err, said] : {std::tuple{2, "\n  bash: oops  \n", "(bash: oops)"},
                                        std::tuple{255, "ssh: connect to host box port 22: Connection refused\n",
                                                   "(ssh: connect to host box port 22: Connection refused)"}}) {
    // The host's error text is trimmed before it goes into the brackets: "\n  bash: oops  \n"
    // becomes "(bash: oops)".
    auto failing = [&](const std::string&, Limit) -> SshRun { return SshOutput{"", err, code, false}; };
    EXPECT_EQ(move::end_moved_session(d_.path, "box", "s1", std::nullopt, failing).error().sentence,
              std::string("The Host's agent did not end. ") + said);
  }
  // tmux answering with an error of no known kind counts as running.
  const std::string fake = d_.sandbox.write("fake-tmux", "#!/bin/sh\necho 'server exploded' >&2\nexit 1\n").string();
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // Only the program differs from the real run, so the call reaches the fake tmux through the
  // record's own tmux_bin.
  HostRun odd = run;
  odd.tmux_bin = fake;
  remember_host_run(d_.path, "s3", odd);
  ASSERT_TRUE(mark_pending_back(d_.path, "box", "s3"));
  EXPECT_EQ(move::end_moved_session(d_.path, "box", "s3", std::nullopt, bash()).error().sentence,
            "The Host's agent did not end.");
  // Three failed attempts for "s1" and one for "s3" have left both records in place, so each can
  // be tried again.
  EXPECT_EQ(pending(), 2u);
  EXPECT_TRUE(alive("s1"));
}

TEST_F(EndMoved, AServerThatIsGoneCountsAsEndedAndARecordMarkedMeanwhileStays) {
  const HostRun run = start("s1");
  sh(tmux_ + " kill-server");
  remember_host_run(d_.path, "s1", run);
  ASSERT_TRUE(mark_pending_back(d_.path, "box", "s1"));
  std::optional<uint64_t> again;
  // Marks the session again while the host is being asked, which is after the record was read and
  // before it is cleared.
  auto marking = [&](const std::string& script, Limit limit) {
    again = mark_pending_back(d_.path, "box", "s1").value();
    return bash()(script, limit);
  };
  ASSERT_TRUE(move::end_moved_session(d_.path, "box", "s1", std::nullopt, marking));
  // The mark left is the second one. Clearing goes by the stamp read at the start; clearing by id
  // alone would lose the later mark.
  auto left = load_pending_backs(d_.path / kPendingBacksFile);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at, again);
}

TEST(MoveBackCommands, RefuseBadKeysAndNeverShowRuns) {
  RemoteDataDir d;
  TerminalService terminals;
  Dispatcher disp;
  testing::register_every_command(disp, terminals);
  auto state = std::make_shared<AppState>(AppState::create(d.path, "h", "a", 1));
  // The state holds a plain pointer. `terminals` is declared before the dispatcher, so it is
  // destroyed after it.
  state->terminal_service = &terminals;
  disp.manage(std::move(state));
  auto call = [&](const std::string& name, Json body) { return testing::call_command(disp, name, std::move(body)); };
  // One fault per case: "local" is no remote host, "-x" begins with a dash, "_" and "." are not
  // allowed in an id, and 129 letters are too many.
  for (const auto& [name, body] : std::vector<std::pair<std::string, Json>>{
           {"remote_back_mark", {{"host", "local"}, {"id", "s1"}}},
           {"remote_back_mark", {{"host", "-x"}, {"id", "s1"}}},
           {"remote_back_mark", {{"host", "box"}, {"id", "s_1"}}},
           {"remote_back_unmark", {{"id", std::string(129, 'a')}}},
           {"remote_end_moved", {{"host", "box"}, {"id", "a.b"}}},
       }) {
    auto a = call(name, body);
    EXPECT_FALSE(a.ok) << name << body.dump();
    EXPECT_EQ(a.text, "invalid session") << name << body.dump();
  }
  remember_host_run(d.path, "s1", HostRun{"box", "$1", 5, 77, "", ""});
  auto at = call("remote_back_mark", {{"host", "box"}, {"id", "s1"}});
  ASSERT_TRUE(at.ok) << at.text;
  auto list = call("remote_back_pending", Json::object());
  ASSERT_TRUE(list.ok);
  // The whole value is compared, so a tmux id or pane from the run remembered above would fail the
  // test if it showed up in the list.
  EXPECT_EQ(list.value(), Json::array({Json{{"host", "box"}, {"id", "s1"}, {"at", at.value()}}}));
  EXPECT_TRUE(call("remote_back_unmark", {{"id", "s1"}, {"at", at.value()}, {"forget", true}}).ok);
  EXPECT_EQ(call("remote_back_pending", Json::object()).value(), Json::array());
}

}  // namespace
}  // namespace ondrel
