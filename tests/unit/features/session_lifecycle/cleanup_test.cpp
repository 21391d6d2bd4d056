// The clean-up of a done session's worktree, branch and servers on this
// computer, with real git, real processes and lsof.
#include "features/session_lifecycle/cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "lifecycle_fixture.hpp"

namespace ondrel::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::LifecycleProject;

// The host is left unset, which means this computer. The own and skip lists start empty, so any
// process found in the folder counts as somebody else's until a test names it.
CleanupRequest request(const LifecycleProject& p, bool worktree = true, bool ports = false) {
  CleanupRequest r;
  r.folder = p.wt();
  r.session_id = "s1";
  r.worktree = worktree;
  r.ports = ports;
  return r;
}

// A process that sits in `folder` until it is ended.
process::Child sitter(const std::string& folder) {
  // The working directory is what makes the sleep count as working in the folder. Ten minutes
  // outlasts a test, so whoever starts one must kill its group and wait for it.
  auto child = process::spawn(process::Command::argv("sleep", {"600"}).in(folder), process::Stdio::Null,
                              process::Stdio::Null, process::Stdio::Null);
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST(SessionCleanup, AWorktreeDeletedByHandGivesAnEmptyOutcome) {
  LifecycleProject p;
  // Gone, or a folder that is no checkout at all.
  auto plain = request(p, true, true);
  plain.folder = p.wt("plain");
  fs::create_directories(plain.folder);
  for (const auto& r : {request(p, true, true), plain}) {
    auto out = cleanup_session_worktree(r);
    ASSERT_TRUE(out) << out.error();
    // Nothing to clean is a success with empty fields, not an error. Even the ports note stays
    // empty, although ports were asked for.
    EXPECT_EQ(
        cleanup_outcome_json(*out).dump(),
        R"({"freed":[],"ports_note":"","removed":false,"branch":"","branch_kept":false,"kept":"","main":"","tip":"","made":""})")
        << r.folder;
  }
}

TEST(SessionCleanup, RemovesAFinishedWorktreeAndKeepsTheBranchWhenAsked) {
  LifecycleProject p;
  p.add_worktree();
  // Read before the clean-up, since the folder is gone afterwards. Nothing is committed in
  // between, so the tip and the commit the worktree was made from are the same.
  std::string made = p.head("wt");
  auto r = request(p);
  r.keep_branch = true;
  auto out = cleanup_session_worktree(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->removed) << out->kept;
  EXPECT_TRUE(out->branch_kept);
  EXPECT_EQ(out->branch, "feat");
  // The outcome names the resolved path, so the expected one is resolved too; otherwise a link in
  // the path of the temporary folder would break the comparison.
  EXPECT_EQ(out->main, fs::canonical(p.main_dir()).string());
  EXPECT_EQ(out->tip, made);
  EXPECT_EQ(out->made, made);
  EXPECT_FALSE(fs::exists(p.wt()));
  EXPECT_TRUE(p.branch_exists("feat"));
  EXPECT_NE(out->removal_answer.find("@@build"), std::string::npos);
}

TEST(SessionCleanup, KeepsAWorktreeOthersWorkInOrThatHoldsIgnoredFiles) {
  LifecycleProject p;
  p.add_worktree();
  {
    auto first = sitter(p.wt());
    auto second = sitter(p.wt());
    auto out = cleanup_session_worktree(request(p, true, true));
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->removed);
    // One of the two is named, whichever the scan meets first.
    const auto kept_for = [](pid_t pid) {
      return "another session or terminal works in it (sleep " + std::to_string(pid) + " and 1 more)";
    };
    EXPECT_TRUE(out->kept == kept_for(first.pid()) || out->kept == kept_for(second.pid())) << out->kept;
    // Ports are freed after a removal, so a kept worktree leaves the servers alone and the note
    // says why.
    EXPECT_EQ(out->ports_note, "the worktree was kept");
    // The session lets go of its hold even though the folder stays.
    EXPECT_EQ(p.holder_of("wt"), "");
    // Both are ended and waited for here, or they would still count as sharers in the second half.
    first.kill_group(SIGKILL);
    second.kill_group(SIGKILL);
    first.wait();
    second.wait();
  }

  // The session's own process in the folder is no sharer.
  p.hold("wt", "s1");
  // The ignore file is committed, so the tree has no open changes and the ignored files are what
  // keeps it. One lies at the top and one in a folder, to show that paths are given from the root
  // of the worktree.
  p.sh(
      "printf '.env\\n*.sqlite\\n' > .gitignore && git add .gitignore && git commit -qm ignore && "
      "echo k=v > .env && mkdir data && touch data/app.sqlite",
      "wt");
  auto own = sitter(p.wt());
  auto r = request(p);
  // Without this the sleep would be reported as another session before the local files were looked
  // at.
  r.own = {static_cast<uint32_t>(own.pid())};
  auto out = cleanup_session_worktree(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->kept, "it has local files git ignores: .env, data/app.sqlite");
  EXPECT_TRUE(fs::exists(p.wt()));
  own.kill_group(SIGKILL);
  own.wait();
}

TEST(SessionCleanup, ProcessesOfAnotherLiveSessionAreNotTheSessionsOwn) {
  LifecycleProject p;
  p.add_worktree();
  // The sitter descends from this test process; naming this process as
  // another session's terminal wins over naming it as our own.
  auto sit = sitter(p.wt());
  auto r = request(p);
  r.own = {static_cast<uint32_t>(::getpid())};
  // The same process id stands in both lists. The skip list wins, so its descendant is a sharer
  // and the worktree is kept.
  r.skip = {static_cast<uint32_t>(::getpid())};
  auto out = cleanup_session_worktree(r);
  ASSERT_TRUE(out);
  // With a single sharer the "and 1 more" part is left out.
  EXPECT_EQ(out->kept, "another session or terminal works in it (sleep " + std::to_string(sit.pid()) + ")");
  sit.kill_group(SIGKILL);
  sit.wait();
}

// Stand-ins ahead of the real programs: a find without -printf (as
// BusyBox's) still lets the sharer be seen, and a ps that names nothing
// leaves the sharer's name empty before its process id.
TEST(SessionCleanup, SharersWithAFindWithoutPrintfOrWithoutAName) {
  struct Case {
    const char* program;
    const char* body;
    std::string name;
  };
  for (const auto& c :
       {Case{"find", "echo 'find: unrecognized: -printf' >&2; exit 1", "sleep"}, Case{"ps", "exit 0", ""}}) {
    LifecycleProject p;
    p.add_worktree();
    auto stand_in = p.write(std::string("bin/") + c.program, std::string("#!/bin/sh\n") + c.body + "\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    p.set_env("PATH", p.path("bin").string() + ":" + std::getenv("PATH"));
    auto sit = sitter(p.wt());
    auto out = cleanup_session_worktree(request(p));
    ASSERT_TRUE(out) << out.error();
    // With no name the space before the process id remains, as in "( 4321)".
    EXPECT_EQ(out->kept, "another session or terminal works in it (" + c.name + " " + std::to_string(sit.pid()) + ")")
        << c.program;
    EXPECT_TRUE(fs::exists(p.wt()));
    sit.kill_group(SIGKILL);
    sit.wait();
  }
}

// A server listening on a free port of 127.0.0.1 in `folder`, and its port
// as it printed it.
struct Server {
  process::Child child;
  uint16_t port = 0;
};
Server serve_in(const std::string& folder) {
  // Binding port 0 lets the system choose a free one. The server listens before it prints the
  // number, so once the line is read the port is open.
  const char* code =
      "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
      "print(s.getsockname()[1],flush=True)\ntime.sleep(600)\n";
  auto child = process::spawn(process::Command::argv("python3", {"-c", code}).in(folder), process::Stdio::Null,
                              process::Stdio::Pipe, process::Stdio::Null);
  EXPECT_TRUE(child);
  Server s{std::move(*child)};
  // Read byte by byte up to the newline, because the server keeps its output open and reading to
  // the end would block. If it dies early the line is empty and the port becomes 0, which the test
  // checks for.
  std::string line;
  char c;
  while (::read(s.child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  s.port = static_cast<uint16_t>(std::stoi(line.empty() ? "0" : line));
  return s;
}

TEST(SessionCleanup, FreesTheSessionsOwnListenersOnceTheWorktreeIsGone) {
  LifecycleProject p;
  p.add_worktree();
  auto own = serve_in(p.wt());
  auto elsewhere = serve_in(p.main_dir());  // the session's too, but not in its worktree
  ASSERT_NE(own.port, 0);
  auto r = request(p, true, true);
  // Both servers belong to the session, but just the one working in the worktree may be ended. As
  // the session's own, it does not stop the removal either.
  r.own = {static_cast<uint32_t>(own.child.pid()), static_cast<uint32_t>(elsewhere.child.pid())};
  auto out = cleanup_session_worktree(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->removed) << out->kept;
  EXPECT_EQ(out->ports_note, "");
  EXPECT_EQ(out->freed, (std::vector<FreedListener>{{static_cast<uint32_t>(own.child.pid()), {own.port}}}));
  auto ended = own.child.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  // SIGTERM shows that the server was asked to end and not killed outright.
  EXPECT_EQ(ended->signal, SIGTERM);
  // An empty inner value means the process is still running; a failed query is turned into the
  // same value.
  EXPECT_FALSE(elsewhere.child.try_wait().value_or(std::nullopt));
  elsewhere.child.kill_group(SIGKILL);
  elsewhere.child.wait();
}

TEST(SessionCleanup, PortsNeedTheSessionsRecordedProcesses) {
  LifecycleProject p;
  p.add_worktree();
  // No process ids are given, so no listener can be tied to the session. The worktree is removed
  // all the same and the note explains the ports.
  auto out = cleanup_session_worktree(request(p, true, true));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->removed);
  EXPECT_EQ(out->ports_note, "its processes were not recorded");

  p.add_worktree("wt", "feat2");
  // Removal is not asked for, so there is no reason to give and "kept" stays empty, while the hold
  // is still released.
  auto kept = request(p, false, true);
  auto out2 = cleanup_session_worktree(kept);
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->kept, "");
  EXPECT_EQ(out2->ports_note, "the worktree was kept");
  EXPECT_EQ(p.holder_of("wt"), "");  // released
  EXPECT_TRUE(fs::exists(p.wt()));
}

TEST(PortsAnswer, ReadsFreedListenersAndTheMissingLsof) {
  // Lines that do not fit are passed over one by one: "x" is no process id, so its line is
  // dropped, while 70000 exceeds the largest port, 65535, and is dropped from a line that keeps
  // 80. "+13" reads as 13 and may have no ports.
  auto freed = std::get<std::vector<FreedListener>>(
      parse_ports_answer("@@freed 12 8000 8001\n@@freed +13\n@@freed x 1\n@@freed 14 70000 80\nother\n@@done\n"));
  EXPECT_EQ(freed, (std::vector<FreedListener>{{12, {8000, 8001}}, {13, {}}, {14, {80}}}));
  // The word for a missing lsof is found despite the spaces around it and outweighs the freed line
  // before it.
  EXPECT_EQ(std::get<std::string>(parse_ports_answer("@@freed 1 2\n  @@nolsof \n")), kNoLsof);
}

}  // namespace
}  // namespace ondrel::lifecycle
