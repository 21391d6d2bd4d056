// The preflight, the move to a host and the move back over two real copies
// of a repository; the "host" is a second home folder on this computer (the
// same scripts run over ssh in remote_move_ssh_test).
#include "features/remote_move/move.hpp"

#include <gtest/gtest.h>

#include "features/remote_move/copy_state.hpp"
#include "features/remote_move/move_back.hpp"
#include "features/remote_move/secrets.hpp"
#include "features/remote_move/work_tree.hpp"
#include "move_world.hpp"

namespace ondrel {
namespace {

using move::MoveRequest;
using move::TranscriptPlan;
using testing::MoveWorld;

// The host folder is written with a tilde and expands against w.host_home, so "~/src/app" names
// the same folder as w.there. The false leaves this an ordinary folder whose git state is read;
// with true it is handled as the Orchestrator's folder.
MoveRequest request(const MoveWorld& w, std::vector<move::TranscriptRequest> t = {}) {
  return MoveRequest{"rig", w.here, "~/src/app", false, std::move(t)};
}

// An error here marks the test as failed but lets it run on with a default-constructed state.
// Tests that expect an error therefore call remote_move_state themselves, since this helper would
// count that error as a failure.
move::MovePreflight preflight(const MoveWorld& w, const MoveRequest& req) {
  auto p = move::remote_move_state(w.local, w.host, w.host_home, req);
  EXPECT_TRUE(p) << p.error();
  return p.value_or(move::MovePreflight{});
}

TEST(MovePreflight, SameCopiesWithWhatStaysAndTranscriptPlans) {
  MoveWorld w;
  // This is the path here_transcript("aa01") would give, written relative to the sandbox. The host
  // has no such file, so the plan is "new" with 10 bytes.
  w.box.write("claude-here/projects/" + MoveWorld::folder_name(w.here) + "/aa01.jsonl", std::string(10, 'n'));
  // The host's 6 bytes are an exact prefix of the 12 here, which gives "append" from offset 6 with
  // 6 bytes to send. For aa04 neither text starts with the other, so its plan is a conflict of 7
  // bytes there against 5 here.
  testing::write_text(w.here_transcript("aa02"), "line1\nline2\n");
  testing::write_text(w.there_transcript("aa02"), "line1\n");
  testing::write_text(w.here_transcript("aa03"), "same\n");
  testing::write_text(w.there_transcript("aa03"), "same\n");
  testing::write_text(w.here_transcript("aa04"), "mine\n");
  testing::write_text(w.there_transcript("aa04"), "theirs\n");
  // Untracked dependency folders on either side and a file the host ignores
  // stay here and make no difference.
  w.sh("cd " + w.here +
       " && mkdir -p node_modules/x pkg/node_modules/y && touch node_modules/x/i.js "
       "pkg/node_modules/y/j.js build.log && cd " +
       w.there +
       " && mkdir -p tools/node_modules/z && "
       "touch tools/node_modules/z/k.js && echo build.log >> .git/info/exclude");
  std::vector<move::TranscriptRequest> ts;
  // aa05 has no file on either side, and its plan "none" is a normal entry, not an error. The
  // plans come back in the order of the requests, which the exact JSON below relies on.
  for (const char* id : {"aa01", "aa02", "aa03", "aa04", "aa05"}) ts.push_back({w.here, "~/src/app", id});
  auto p = preflight(w, request(w, ts));
  EXPECT_TRUE(p.repo);
  EXPECT_TRUE(p.same);
  EXPECT_TRUE(move::copies_same_files(w.local, w.host, w.here, w.there));  // what host sync asks
  EXPECT_FALSE(p.behind);
  EXPECT_EQ(p.branch, "main");
  EXPECT_EQ(p.top, w.here);
  EXPECT_EQ(p.rcwd, w.there);
  // Both sides feed this one sorted list: two of the dependency folders exist here and
  // tools/node_modules on the host. build.log is untracked here and ignored through the host's own
  // exclude file, so without that ignore rule being asked for it would count as a change.
  EXPECT_EQ(p.stays, (std::vector<std::string>{"build.log", "node_modules", "pkg/node_modules", "tools/node_modules"}));
  EXPECT_TRUE(p.changed.empty());
  const std::string rc = w.there;
  // The whole text is compared, so key order matters, and so does which keys a plan carries:
  // "equal" and "none" have no sizes, "append" has an offset, and "conflict" has both lengths.
  EXPECT_EQ(p.transcripts.dump(), R"([{"claude_id":"aa01","rcwd":")" + rc + R"(","plan":"new","bytes":10},)" +
                                      R"({"claude_id":"aa02","rcwd":")" + rc +
                                      R"(","plan":"append","from":6,"bytes":6},)" + R"({"claude_id":"aa03","rcwd":")" +
                                      rc + R"(","plan":"equal"},)" + R"({"claude_id":"aa04","rcwd":")" + rc +
                                      R"(","plan":"conflict","there":7,"here":5},)" +
                                      R"({"claude_id":"aa05","rcwd":")" + rc + R"(","plan":"none"}])");
  // One conflicting transcript is enough to block the move, although the repositories are the same
  // and the other four plans raise no objection.
  EXPECT_EQ(p.blocked,
            "Its conversation on the host has lines of its own (7 bytes there, 5 here). Nothing was "
            "replaced; compare the two files first.");

  // 250 new files: 200 names and the total.
  w.at_here("mkdir gen && for i in $(seq 1 250); do echo $i > gen/f$i.txt; done");
  // No transcripts are requested this time, so the conflict of aa04 no longer blocks and the state
  // shows the changed files alone.
  p = preflight(w, request(w));
  EXPECT_FALSE(p.same);
  EXPECT_EQ(p.changed.size(), 200u);
  EXPECT_EQ(p.changed_total, 250u);
  // In byte order "." comes before "0", so gen/f1.txt sorts ahead of gen/f10.txt and heads the
  // shortened list.
  EXPECT_EQ(p.changed.front(), "gen/f1.txt");
  EXPECT_FALSE(p.blocked);
  EXPECT_EQ(to_json(p).dump().substr(0, 9), R"({"home":")");

  // A transcript here that cannot be read is refused in the plan, also
  // when the host has none.
  std::filesystem::create_directories(w.here_transcript("aa06"));
  // A directory at the transcript's path makes reading it fail. That fails the whole call with an
  // error instead of filling in blocked, so a caller has to handle both ways of being refused.
  auto refused = move::remote_move_state(w.local, w.host, w.host_home, request(w, {{w.here, "~/src/app", "aa06"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), w.here_transcript("aa06") + ": Is a directory");
}

TEST(MovePreflight, StatesThatBlock) {
  struct Case {
    const char* name;
    const char* here;   // script in this computer's copy
    const char* there;  // script in the host's copy
    std::string blocked;
    int behind = -1;  // 0 or 1 when the case pins it
  };
  // The table needs a host path before the loop has built its worlds, so its messages carry the
  // path of this extra world. The loop replaces that prefix with the path of the world under test.
  MoveWorld probe;
  const std::string label = "the host's " + probe.there;
  // Each row stages one reason to refuse. The rebase row only creates git's marker folder, which
  // is enough to be reported as a rebase. In the "dirty there" row an untracked file on the host
  // counts as uncommitted work.
  const Case cases[] = {
      {"rebase", "echo x >> a.txt && mkdir .git/rebase-merge", "",
       "A rebase is in progress on this computer. Finish it first."},
      {"detached", "git checkout -q --detach && echo x >> a.txt", "",
       label + " is on main and this computer on a detached HEAD. Switch it there first."},
      {"dirty there", "echo x >> a.txt", "echo y > mine.txt",
       label + " has uncommitted changes of its own. Commit or discard them there first."},
      {"uncommitted secret", "echo K=1 > .env && echo x >> a.txt", "",
       "Uncommitted files that look like secrets never leave this computer: .env. Commit them elsewhere, move them "
       "out of the folder, or ignore them, then move again."},
      {"unpushed secret", "mkdir k && echo k > k/id_rsa && git add k && git commit -qm key", "",
       "Unpushed commits on this computer contain files that look like secrets: k/id_rsa. The move would push them "
       "to origin and the host, so nothing was moved. Take them out of those commits (git rebase -i, or git rm "
       "--cached and amend), then move again."},
      {"missing", "", "rm -rf ../app", label + " does not exist. Add the worktree there first (git worktree add)."},
      {"no repository there", "", "rm -rf .git", label + " is no git repository."},
      // Two copies without a commit do not differ in their HEAD.
      {"no commit on either side", "rm -rf .git && git init -q && git add -A",
       "rm -rf .git && git init -q && git add -A", "This computer's copy has no commit yet or an unreadable index.", 0},
  };
  for (const auto& c : cases) {
    // The scripts delete folders and rewrite repositories, so each case needs a fresh pair of
    // copies.
    MoveWorld w;
    const std::string l = "the host's " + w.there;
    if (*c.here) w.at_here(c.here);
    if (*c.there) w.at_there(c.there);
    auto p = preflight(w, request(w));
    std::string expected = c.blocked;
    // Messages that do not begin with the host's label, such as the rebase one, are compared as
    // they stand. For the others the probe's path is cut off by length and this world's path put
    // in front of the remaining words.
    if (expected.starts_with(label)) expected = l + expected.substr(label.size());
    EXPECT_EQ(p.blocked.value_or("(none)"), expected) << c.name;
    // The default of -1 skips this check. The row without commits pins 0, so behind must be false
    // there: two copies that both lack a HEAD are not reported as one lagging the other.
    if (c.behind >= 0) {
      EXPECT_EQ(p.behind, c.behind == 1) << c.name;
    }
  }
}

TEST(MovePreflight, GitFailuresNameWhatStandardErrorSaid) {
  // A step that fails with the standard error given here.
  auto failing = [](std::string err) {
    // The text is captured by copy because the runner outlives the call that made it. It ignores
    // the script and its input and reports failure with empty output, so the messages can draw
    // only on the standard error.
    return move::SideRunner([err](const std::string&, std::optional<std::string>, Limit) -> ShellRun {
      return ShellOutput{"", false, err};
    });
  };
  struct Case {
    const char* err;
    const char* tail;
  };
  // The tail is the first line that is not blank, trimmed: the leading empty line is skipped,
  // "fatal: bad object" loses its spaces and "more" is dropped. With nothing on standard error the
  // brackets stay, but empty.
  const Case cases[] = {{"", " ()"}, {"\n  fatal: bad object  \nmore\n", " (fatal: bad object)"}};
  for (const auto& c : cases) {
    // The folder and the revision names are arbitrary, since this runner never looks at the script
    // built from them.
    auto changed = move::list_changed_files(failing(c.err), "this computer", "/w", "a", "b", "d");
    EXPECT_EQ(changed.error(), std::string("this computer's changes could not be read") + c.tail) << c.err;
    auto unpushed = move::list_unpushed_files(failing(c.err), "this computer", "/w", "abcd", std::nullopt);
    EXPECT_EQ(unpushed.error(), std::string("this computer's unpushed commits could not be read") + c.tail) << c.err;
    MoveWorld w;
    // Here this computer's side is real and only the host fails. The true flag takes the
    // Orchestrator's path, whose folder must be made private on the host, and that step reports
    // the error.
    auto moved = move::host_move_push(w.local, failing(c.err), w.host_home, {"rig", w.here, "~/src/orch", true, {}});
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().ends_with(std::string(" could not be made private on the host") + c.tail))
        << moved.error();
  }
}

TEST(MovePreflight, FoldersWithoutGitAndTheOrchestrator) {
  MoveWorld w;
  // A relative folder here and a ".." inside the host's folder are refused as errors. They do not
  // reach the stage where a state with a blocked reason is returned.
  auto bad = move::remote_move_state(w.local, w.host, w.host_home, {"rig", "here/app", "~/src/app", false, {}});
  EXPECT_EQ(bad.error(), "invalid folder");
  bad = move::remote_move_state(w.local, w.host, w.host_home, {"rig", w.here, "~/src/../etc", false, {}});
  EXPECT_EQ(bad.error(), "invalid folder");

  w.sh("mkdir -p plain " + w.host_home + "/src/plain");
  auto p = preflight(w, {"rig", w.box.root.string() + "/plain", "~/src/plain", false, {}});
  EXPECT_FALSE(p.repo);
  EXPECT_FALSE(p.blocked);
  // A host folder that is missing blocks the move even without git, but the advice is to make the
  // folder, not to add a worktree.
  p = preflight(w, {"rig", w.box.root.string() + "/plain", "~/src/nothing", false, {}});
  EXPECT_EQ(p.blocked, "the host's " + w.host_home + "/src/nothing does not exist. Make the folder there first.");

  // The Orchestrator's folder stays without git; nothing of git is read.
  p = preflight(w, {"rig", w.here, "~/src/app", true, {}});
  EXPECT_EQ(p.blocked, w.there +
                           " on the host has a .git folder. The Orchestrator's folder stays private (no git); ask "
                           "the lead to remove it. Nothing was moved.");
  EXPECT_FALSE(p.repo);
  // ~/src/orch does not exist beforehand; the move creates it with access for its owner alone. The
  // source here is a git repository, yet the fingerprint stays empty because the flag keeps git
  // out of it.
  auto moved = move::host_move_push(w.local, w.host, w.host_home, {"rig", w.here, "~/src/orch", true, {}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(testing::mode_of(w.host_home + "/src/orch"), 0700u);
  EXPECT_EQ(moved->fingerprint, "");
}

TEST(MoveToHost, StagedAndUntrackedWorkArrivesInItsPlaceAndASecondMoveChangesNothing) {
  MoveWorld w;
  // The untracked file holds a zero byte, so it must cross as binary content. That is also why the
  // comparison below passes the length 7: without it the literal would end after "new".
  w.at_here("echo staged >> a.txt && git add a.txt && mkdir -p d && printf 'new\\0bin' > d/new.bin");
  testing::write_text(w.here_transcript("bb01"), "{\"a\":1}\n");
  const std::vector<move::TranscriptRequest> ts{{w.here, "~/src/app", "bb01"}};
  auto r = move::host_move_push(w.local, w.host, w.host_home, request(w, ts));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->applied);
  EXPECT_FALSE(r->pushed);
  EXPECT_FALSE(r->fast_forward);
  EXPECT_EQ(r->transcript_bytes, 8u);
  EXPECT_EQ(testing::read_text(w.there_transcript("bb01")), "{\"a\":1}\n");
  // The three git listings show that each kind of work keeps its kind: a.txt is in the index with
  // no further edit on top, and d/new.bin is still untracked.
  EXPECT_EQ(w.at_there("git diff --cached --name-only"), "a.txt\n");
  EXPECT_EQ(w.at_there("git diff --name-only"), "");
  EXPECT_EQ(w.at_there("git ls-files -o --exclude-standard"), "d/new.bin\n");
  EXPECT_EQ(testing::read_text(w.there + "/d/new.bin"), std::string("new\0bin", 7));
  EXPECT_EQ(r->fingerprint.size(), 32u);
  EXPECT_EQ(to_json(*r).dump().find(R"("applied":true,"transcript_bytes":8)") != std::string::npos, true);

  // The request is repeated unchanged while this computer still holds its uncommitted work. The
  // move has to recognise the same work on the host, or it would try to apply the patches a second
  // time.
  auto again = move::host_move_push(w.local, w.host, w.host_home, request(w, ts));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->applied);
  EXPECT_FALSE(again->pushed);
  EXPECT_EQ(again->transcript_bytes, 0u);
  // The copies are the same: nothing moves, and the preflight's reading
  // names the copy.
  EXPECT_EQ(again->fingerprint, r->fingerprint);
}

// Staged, unstaged and new work cross in one run on the host, which splits
// its input by the patches' lengths.
TEST(MoveToHost, UncommittedWorkCrossesInOneStream) {
  MoveWorld w;
  w.at_here("echo staged >> a.txt && git add a.txt && echo unstaged >> a.txt && printf 'x\\0y' > new.bin");
  // Runs on the host that take patches (the ignore tests take names).
  int fed = 0;
  // This wrapper looks at the input before handing it on, since std::move gives the text away. It
  // runs the real host script either way, so the move's result is genuine and only the count is
  // added.
  move::SideRunner counting = [&](const std::string& script, std::optional<std::string> in, Limit limit) {
    if (in && in->find("diff --git") != std::string::npos) ++fed;
    return w.host(script, std::move(in), limit);
  };
  auto r = move::host_move_push(w.local, counting, w.host_home, request(w));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(fed, 1);
  EXPECT_EQ(w.at_there("git diff --cached --name-only"), "a.txt\n");
  EXPECT_EQ(w.at_there("cat a.txt"), "one\nstaged\nunstaged\n");
  // The colon form reads the index and not the file. The staged version has two lines and the file
  // three, so the two patches were applied to different layers and not merged into one.
  EXPECT_EQ(w.at_there("git show :a.txt"), "one\nstaged\n");
  EXPECT_EQ(testing::read_text(w.there + "/new.bin"), std::string("x\0y", 3));
}

TEST(MoveToHost, CommitsTravelThroughOrigin) {
  MoveWorld w;
  w.at_here("echo 2 > b.txt && git add b.txt && git commit -qm two");
  // The new commit is missing from origin, so it is pushed there first and the host then
  // fast-forwards to it. There is no uncommitted work, which is why applied stays false.
  auto r = move::host_move_push(w.local, w.host, w.host_home, request(w));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->pushed);
  EXPECT_TRUE(r->fast_forward);
  EXPECT_FALSE(r->applied);
  EXPECT_EQ(w.at_there("git rev-parse HEAD"), w.at_here("git rev-parse HEAD"));

  // The host commits on its own: the move refuses and changes nothing there.
  w.at_there("echo h > h.txt && git add h.txt && git commit -qm host");
  // Both copies stood on commit "two" after the first move. Each now adds a commit of its own, so
  // neither HEAD is an ancestor of the other and no fast-forward is possible.
  w.at_here("echo 3 > c.txt && git add c.txt && git commit -qm three");
  const std::string before = w.at_there("git rev-parse HEAD");
  r = move::host_move_push(w.local, w.host, w.host_home, request(w));
  EXPECT_EQ(r.error(),
            "the host's " + w.there + " has commits this computer does not have. Bring them together first.");
  EXPECT_EQ(w.at_there("git rev-parse HEAD"), before);
}

TEST(MoveToHost, APatchThatDoesNotApplyIsPutBack) {
  MoveWorld w;
  // The host ignores gen.txt and has one of its own: the staged new file
  // cannot be applied there.
  w.at_there("echo gen.txt >> .git/info/exclude && echo theirs > gen.txt");
  w.at_here("echo mine > gen.txt && git add gen.txt && echo u > untracked.txt");
  auto r = move::host_move_push(w.local, w.host, w.host_home, request(w));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the host's " + w.there + ": the changes did not apply and it was put back ("))
      << r.error();
  EXPECT_NE(r.error().find("gen.txt"), std::string::npos) << r.error();
  // untracked.txt would have applied without trouble, so a clean status and the listing below
  // prove that the undo covers the whole move and not just the patch that failed. The host's
  // ignored gen.txt must survive that undo with its own text.
  EXPECT_EQ(w.at_there("git status --porcelain"), "");
  EXPECT_EQ(testing::read_text(w.there + "/gen.txt"), "theirs\n");
  EXPECT_EQ(w.sh("ls " + w.there), "a.txt\ngen.txt\n");
}

TEST(MoveToHost, ATranscriptConflictStopsBeforeAnythingMoves) {
  MoveWorld w;
  w.at_here("echo x >> a.txt");
  testing::write_text(w.here_transcript("cc01"), "one\n");
  testing::write_text(w.here_transcript("cc02"), "mine\n");
  testing::write_text(w.there_transcript("cc02"), "theirs\n");
  // cc01 comes first and could be copied by itself. It must still not appear on the host, so every
  // transcript has to be planned before the first one is written.
  auto r = move::host_move_push(w.local, w.host, w.host_home,
                                request(w, {{w.here, "~/src/app", "cc01"}, {w.here, "~/src/app", "cc02"}}));
  EXPECT_EQ(r.error(),
            "Its conversation on the host has lines of its own (7 bytes there, 5 here). Nothing was "
            "replaced; compare the two files first.");
  EXPECT_FALSE(std::filesystem::exists(w.there_transcript("cc01")));
  EXPECT_EQ(w.at_there("git status --porcelain"), "");
}

// --- moving back: the host is the source, this computer the destination.

move::BackRequest back(const MoveWorld& w, std::optional<std::string> id) {
  // The folders stand in the opposite order from MoveRequest: the host's comes first and this
  // computer's second. Without an id the work moves back and no conversation is looked at.
  return move::BackRequest{"rig", "~/src/app", w.here, std::move(id)};
}

TEST(MoveBack, TranscriptAndWorkComeHome) {
  MoveWorld w;
  testing::write_text(w.there_transcript("dd01"), std::string(5000, 't'));
  w.at_there(
      "echo host > h.txt && git add h.txt && git commit -qm host && echo edit >> a.txt && git add a.txt && "
      "echo n > n.txt");
  // The runners are passed source first, so the host leads here, where remote_move_state takes
  // this computer first.
  auto p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(to_json(*p).dump(), R"({"rcwd":")" + w.there +
                                    R"(","transcript":{"plan":"new","bytes":5000},"repo":true,"same":false,)"
                                    R"("behind":true,"missing":false,"blocked":null})");
  auto r = move::move_back_run(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript_bytes, 5000u);
  // The host's commit takes the same route in reverse: the host pushes it to origin and this
  // computer fast-forwards. The staged edit and the new file are applied on top.
  EXPECT_TRUE(r->pushed);
  EXPECT_TRUE(r->fast_forward);
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(testing::read_text(w.here_transcript("dd01")), std::string(5000, 't'));
  // The mask 077 picks the bits for group and others; a conversation that arrives must be readable
  // by its owner alone.
  EXPECT_EQ(testing::mode_of(w.here_transcript("dd01")) & 077, 0u);
  EXPECT_EQ(w.at_here("git rev-parse HEAD"), w.at_there("git rev-parse HEAD"));
  EXPECT_EQ(w.at_here("git diff --cached --name-only"), "a.txt\n");
  EXPECT_EQ(w.at_here("git ls-files -o --exclude-standard"), "n.txt\n");

  // The Host's conversation goes on: only the new bytes come.
  testing::write_text(w.there_transcript("dd01"), std::string(5000, 't') + "more\n");
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(p);
  EXPECT_EQ(plan_json(*p->transcript).dump(), R"({"plan":"append","from":5000,"bytes":5})");
  // After the first run this computer holds the same commit, staged edit and new file as the host.
  // The second run therefore has only the 5 bytes of "more\n" to carry and applies nothing.
  EXPECT_TRUE(p->same);
  r = move::move_back_run(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript_bytes, 5u);
  EXPECT_FALSE(r->applied);

  // Past the 64 KiB window: only the window's bytes are compared and only
  // the tail streams over; a change inside the window is a conflict.
  std::string longer;
  for (int i = 0; longer.size() < 300000; ++i) longer += "{\"n\":" + std::to_string(i) + "}\n";
  // The numbered lines add up to 300002 bytes, and the cut at 200000 falls 6 bytes into a line.
  // The remaining 100002 bytes must continue at that exact byte, because an append counts bytes
  // and not lines.
  testing::write_text(w.here_transcript("dd01"), longer.substr(0, 200000));
  testing::write_text(w.there_transcript("dd01"), longer);
  r = move::move_back_run(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript_bytes, longer.size() - 200000);
  EXPECT_TRUE(testing::read_text(w.here_transcript("dd01")) == longer);
  std::string changed = longer;
  // The altered byte lies 1000 bytes before the end of this computer's copy, well within the 65536
  // that are compared. Judged by length alone, the host's file would look like a plain append of 5
  // bytes.
  changed[longer.size() - 1000] = 'x';
  testing::write_text(w.there_transcript("dd01"), changed + "tail\n");
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, "dd01"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transcript->kind, TranscriptPlan::conflict);
}

TEST(MoveBack, AHostTurnDuringTheMoveFailsIt) {
  MoveWorld w;
  testing::write_text(w.there_transcript("ee01"), "turn 1\n");
  const std::string file = w.there_transcript("ee01");
  // The agent on the host writes a line just before the final size check.
  move::SideRunner busy_host = [&](const std::string& script, std::optional<std::string> in, Limit limit) {
    // The file grows before the script is passed on, so the real size check sees 14 bytes where
    // the move copied 7. Writing after the call would let the check pass.
    if (script.find("@@size") != std::string::npos) testing::write_text(file, "turn 1\nturn 2\n");
    return w.host(script, std::move(in), limit);
  };
  auto r = move::move_back_run(busy_host, w.local, w.host_home, back(w, "ee01"));
  EXPECT_EQ(r.error(), "Its turn started on the Host during the move. Move it when the turn ends.");

  // The file gone meanwhile is no turn.
  testing::write_text(w.there_transcript("ee02"), "x\n");
  move::SideRunner gone = [&](const std::string& script, std::optional<std::string> in, Limit limit) {
    if (script.find("@@size") != std::string::npos) std::filesystem::remove(w.there_transcript("ee02"));
    return w.host(script, std::move(in), limit);
  };
  // Only a file that has changed its size counts as a turn. With the file removed after it was
  // copied there is nothing left to compare, and the move succeeds.
  EXPECT_TRUE(move::move_back_run(gone, w.local, w.host_home, back(w, "ee02")));
}

TEST(MoveBack, RefusalsAndBlocks) {
  MoveWorld w;
  // This computer's folder must be absolute, so the tilde form that is accepted for the host is
  // refused here.
  auto p = move::move_back_preflight(w.host, w.local, w.host_home, {"rig", "~/src/app", "~/src/app", "ab"});
  EXPECT_EQ(p.error(), "invalid folder");
  p = move::move_back_preflight(w.host, w.local, w.host_home, {"rig", "/h/src/../etc", w.here, "ab"});
  EXPECT_EQ(p.error(), "invalid folder");
  // The id becomes a file name below the projects folder, where a slash would lead into another
  // folder. An id of 65 characters is refused with the same words.
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, "a/b"));
  EXPECT_EQ(p.error(), "invalid session");
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, std::string(65, 'a')));
  EXPECT_EQ(p.error(), "invalid session");

  // An empty id counts as no id, so the result has no transcript entry at all. An id without a
  // file on either side is different: it gets an entry whose kind is none.
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, ""));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->transcript);
  EXPECT_TRUE(p->same);
  EXPECT_FALSE(p->blocked);
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, "ab"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transcript->kind, TranscriptPlan::none);

  // This computer's copy is longer: a conflict, named before the missing
  // folder.
  testing::write_text(w.here_transcript("ab"), "here and more\n");
  testing::write_text(w.there_transcript("ab"), "here\n");
  auto missing = back(w, "ab");
  // The transcript lies in the project folder named after w.here, while the request now points to
  // another folder. The 14 bytes in the message show that it must be found by its id all the same.
  missing.cwd = w.box.root.string() + "/gone";
  p = move::move_back_preflight(w.host, w.local, w.host_home, missing);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->missing);
  EXPECT_EQ(p->blocked,
            "Its conversation on this computer has lines of its own (14 bytes here, 5 on the Host). "
            "Nothing was replaced; compare the two files first.");
  missing.claude_id.reset();
  p = move::move_back_preflight(w.host, w.local, w.host_home, missing);
  EXPECT_EQ(p->blocked, missing.cwd + " is not on this computer. Set the folder up here first.");
  // The run makes the same checks as the preflight and returns the blocked text as its error, so a
  // caller who skips the preflight gets the same refusal.
  EXPECT_EQ(move::move_back_run(w.host, w.local, w.host_home, missing).error(), *p->blocked);

  w.at_there("echo S=1 > .env && git add -f .env && git commit -qm env");
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, std::nullopt));
  EXPECT_EQ(p->blocked,
            "Unpushed commits on the Host contain files that look like secrets: .env. The move would "
            "push them to origin, so nothing was moved. Take them out of those commits on the Host, "
            "then move again.");
  // Dropping the commit first removes the secret, so that it cannot be the reason given. An empty
  // MERGE_HEAD file is enough for the host to be reported as in the middle of a merge.
  w.at_there("git reset -q --hard HEAD~1 && touch .git/MERGE_HEAD");
  p = move::move_back_preflight(w.host, w.local, w.host_home, back(w, std::nullopt));
  EXPECT_EQ(p->blocked, "A merge is in progress on the Host. Finish it first.");
}

// Work carried to the host and changed there comes back only once this
// computer's copy holds no uncommitted work of its own, even the work the
// move out took from it.
TEST(MoveBack, ARoundTripOfUncommittedWork) {
  struct Case {
    const char* name;
    const char* here_meanwhile;  // run in this computer's copy after the move out
    const char* refused;         // empty: it comes back
  };
  // The move out leaves this computer's uncommitted work in place, so even the unchanged row is
  // refused. The last row needs both commands, because a hard reset resets a.txt but leaves the
  // untracked n.txt.
  const Case cases[] = {
      {"unchanged here", "", "has uncommitted changes of its own."},
      {"changed here", "echo mine >> n.txt", "has uncommitted changes of its own."},
      {"discarded here", "git reset -q --hard && rm -f n.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MoveWorld w;
    w.at_here("echo n > n.txt && echo staged >> a.txt && git add a.txt");
    auto out = move::host_move_push(w.local, w.host, w.host_home, request(w));
    ASSERT_TRUE(out) << out.error();
    w.at_there("echo there >> n.txt && echo more >> a.txt");
    if (*c.here_meanwhile) w.at_here(c.here_meanwhile);
    // In the discarded case n.txt is gone, and the script runs under set -e, so without the
    // fallback the failing cat would fail the test.
    const std::string before = w.at_here("cat n.txt 2>/dev/null || true");
    auto r = move::move_back_run(w.host, w.local, w.host_home, back(w, std::nullopt));
    if (*c.refused) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.refused), std::string::npos) << r.error();
      EXPECT_EQ(w.at_here("cat n.txt"), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(w.at_here("cat n.txt"), "n\nthere\n");
    EXPECT_EQ(w.at_here("git diff --cached --name-only"), "a.txt\n");
    // a.txt is expected in both listings: the line staged before the move out is in the index, and
    // "more", added on the host, lies on top of it unstaged.
    EXPECT_EQ(w.at_here("git diff --name-only"), "a.txt\n");
    EXPECT_EQ(w.at_here("git stash list"), "");
  }
}

// The Host is read first: without a transcript there, this computer's is
// not asked about.
TEST(MoveBack, TheTranscriptPlanReadsTheHostFirst) {
  auto side = [](std::string out, bool ok, std::string err) {
    return move::SideRunner(
        [=](const std::string&, std::optional<std::string>, Limit) -> ShellRun { return ShellOutput{out, ok, err}; });
  };
  const ShellOutput broken{"", false, "ssh: gone"};
  struct Case {
    const char* name;
    ShellOutput host, here;
    std::string error;  // empty: the plan below
    TranscriptPlan::Kind plan = TranscriptPlan::none;
    uint64_t bytes = 0;
  };
  // The host's first line tells whether the file exists, and the 3 bytes expected in the last row
  // are the length of "abc" after it. In the first row the host answers "0", so the broken side
  // here causes no error.
  const Case cases[] = {
      {"none there, here unreadable", {"0\n", true, ""}, broken, "", TranscriptPlan::none},
      {"both unreadable", broken, broken, "the Host's transcript could not be read (ssh: gone)"},
      {"there, here silent", {"1\nabc", true, ""}, {"", false, ""}, "this computer's transcript could not be read ()"},
      {"there, none here", {"1\nabc", true, ""}, {"0 0\n", true, ""}, "", TranscriptPlan::fresh, 3},
  };
  for (const auto& c : cases) {
    auto p = move::back_transcript_plan(side(c.host.out, c.host.ok, c.host.err),
                                        side(c.here.out, c.here.ok, c.here.err), "/h/app", "/w/app", "ab");
    if (!c.error.empty()) {
      EXPECT_EQ(p.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(p->plan.kind, c.plan) << c.name;
    EXPECT_EQ(p->plan.bytes, c.bytes) << c.name;
  }
}

TEST(MoveBack, TranscriptSizeAndCutBack) {
  MoveWorld w;
  // A missing file gives a success holding no size, which differs from an error and from a size of
  // 0.
  EXPECT_EQ(move::back_transcript_size(w.local, w.here, "ff01", std::nullopt).value(), std::optional<uint64_t>{});
  testing::write_text(w.here_transcript("ff01"), std::string(2048, 'z'));
  EXPECT_EQ(move::back_transcript_size(w.local, w.here, "ff01", std::nullopt).value(), std::optional<uint64_t>(2048));
  // The last argument is an upper bound. 4096 is more than the file's 2048 bytes, so nothing is
  // cut or padded, while 1000 shortens the file and returns the new size.
  EXPECT_EQ(move::back_transcript_size(w.local, w.here, "ff01", 4096).value(), std::optional<uint64_t>(2048));
  EXPECT_EQ(move::back_transcript_size(w.local, w.here, "ff01", 1000).value(), std::optional<uint64_t>(1000));
  EXPECT_EQ(testing::read_text(w.here_transcript("ff01")), std::string(1000, 'z'));
  EXPECT_EQ(move::back_transcript_size(w.local, "~/src/app", "ff01", 1).error(), "invalid session");
  EXPECT_EQ(move::back_transcript_size(w.local, w.here, "ff/01", 1).error(), "invalid session");
}

// Without an "@@file" line, anything on the error output is a failure, even
// when every line of it is blank.
TEST(MoveBack, TranscriptSizeFailsOnAnyErrorOutput) {
  MoveWorld w;
  const std::pair<const char*, const char*> cases[] = {
      {"  \n\t\n", "this computer's transcript could not be read ()"},
      {"\n  cannot stat  \nlater\n", "this computer's transcript could not be read (cannot stat)"},
  };
  for (const auto& [err, want] : cases) {
    move::SideRunner said = [err](const std::string&, std::optional<std::string>, Limit) -> ShellRun {
      // The run reports success with no output, so the error text is the sole sign of trouble.
      // Checking the exit status alone would take this for a transcript that does not exist.
      return ShellOutput{"", true, err};
    };
    auto r = move::back_transcript_size(said, w.here, "ff01", std::nullopt);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(r.error(), want) << err;
  }
}

TEST(MoveBack, TheUndoRemovesOnlyNamesInsideTheFolder) {
  // A name is kept only if it is relative and has no empty, "." or ".." part. "d//e" is dropped
  // for its empty part, although the system would resolve it to the same file as "d/e".
  EXPECT_EQ(move::removable_names({"a.txt", "d/e", "/etc/passwd", "../x", "d/../../x", "./a", "d//e", ""}),
            (std::vector<std::string>{"a.txt", "d/e"}));
  MoveWorld w;
  w.sh("mkdir -p " + w.here + "/real " + w.box.root.string() + "/outside && touch " + w.here + "/real/f " +
       w.box.root.string() + "/outside/f && ln -s " + w.box.root.string() + "/outside " + w.here + "/link");
  // The names are separated by zero bytes and each takes 7 with its terminator, hence the length
  // 14. "link/f" has the same form as "d/e", so the name alone does not show that it leads
  // outside; the loop must notice the symbolic link.
  auto r = w.local("cd " + process::shell_quote(w.here) + "\n" + move::remove_names_loop(""),
                   std::string("real/f\0link/f\0", 14), std::chrono::seconds(20));
  // The run as a whole must succeed: a name that is passed over is no failure, and the file in the
  // real folder is still removed.
  ASSERT_TRUE(r && r->ok);
  EXPECT_FALSE(std::filesystem::exists(w.here + "/real/f"));
  EXPECT_TRUE(std::filesystem::exists(w.box.root / "outside/f"));
}

}  // namespace
}  // namespace ondrel
