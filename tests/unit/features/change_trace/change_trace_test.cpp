/*
 * Checks how the notes attached to a change's commit are found, fetched and reported. A TraceWorld
 * builds real git repositories and replaces the feature's clock and its offered check, so tests
 * move time by hand instead of sleeping. Reading a trace uses what is already in the clone, while
 * asking whether one is present may first fetch from the remote. Fetch state is shared across the
 * process, so each world resets it and the throttle test counts fetches relative to its start.
 */
#include "features/change_trace/change_trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.hpp"

namespace ondrel::change_trace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a script that stops at its first failing command and returns its output without trailing
// line feeds. For empty output find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
// is an empty string.
std::string sh(const fs::path& cwd, const std::string& script) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}).in(cwd.string()));
  EXPECT_TRUE(r && r->success()) << script << "\n" << (r ? r->err : r.error());
  return r ? std::string(r->out.substr(0, r->out.find_last_not_of('\n') + 1)) : "";
}

// A bare remote whose main commit carries both notes, and a clone that has
// not fetched them.
struct TraceWorld {
  // Declared before remote and clone because their initializers use it; members are initialized in
  // order of declaration. The process id keeps parallel runs apart.
  fs::path root = fs::temp_directory_path() / ("change_trace_" + std::to_string(::getpid()));
  fs::path remote = root / "remote.git", clone = root / "clone";
  std::string head;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  TraceWorld() {
    fs::remove_all(root);
    fs::create_directories(root / "seed");
    sh(root, "git init -q --bare -b main remote.git");
    sh(root / "seed",
       "git init -q -b main . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one && "
       "git remote add origin ../remote.git && git push -q origin main && "
       "git -c user.email=t@t -c user.name=t notes --ref=eccp add -m '{\"schema\":\"x\"}' HEAD && "
       "git -c user.email=t@t -c user.name=t notes --ref=eccp-attest add -m 'signed' HEAD && "
       "git push -q origin 'refs/notes/*:refs/notes/*'");
    head = sh(root / "seed", "git rev-parse HEAD");
    // A plain clone takes branches and tags but not refs/notes, which leaves the notes for the
    // code under test to fetch.
    sh(root, "git clone -q remote.git clone");
    seams().offered = [] { return true; };
    // The global clock now points into this object, so the destructor has to replace it before the
    // object goes away.
    seams().now = [this] { return now; };
    reset_fetch_states_for_tests();
  }
  ~TraceWorld() {
    seams().now = [] { return std::chrono::steady_clock::now(); };
    fs::remove_all(root);
  }
};

TEST(ChangeTrace, NamesAreCheckedBeforeGitRuns) {
  struct Case {
    std::string branch, head, error;
  };
  const std::string b255(255, 'b');
  // Names are trimmed first, so blanks count as missing. 255 bytes are accepted and 256 refused,
  // and the error quotes at most 80 bytes with control characters dropped. Commit ids need at
  // least 7 hex digits, in either case. The literal with \x7f is split in two because a following
  // "b" would be read as part of the escape.
  const Case cases[] = {
      {"  ", " ", "The change names no branch or commit."},
      {"-x", "", "Not a branch name: -x"},
      {".x", "", "Not a branch name: .x"},
      {"/x", "", "Not a branch name: /x"},
      {"x/", "", "Not a branch name: x/"},
      {"x.", "", "Not a branch name: x."},
      {"x.lock", "", "Not a branch name: x.lock"},
      {"a..b", "", "Not a branch name: a..b"},
      {"a//b", "", "Not a branch name: a//b"},
      {"a b", "", "Not a branch name: a b"},
      {"a~1", "", "Not a branch name: a~1"},
      {"a\x01\x7f"
       "b",
       "", "Not a branch name: ab"},
      {std::string(256, 'b'), "", "Not a branch name: " + std::string(80, 'b')},
      {"", "abcdef", "Not a commit id: abcdef"},
      {"", std::string(65, 'a'), "Not a commit id: " + std::string(65, 'a').substr(0, 80)},
      {b255, "", ""},
      {" main ", "ABCDEF1", ""},
  };
  for (const auto& c : cases) {
    auto r = check_change_names(c.branch, c.head);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.branch << "|" << c.head;
  }
  EXPECT_EQ(check_change_names(" main ", "")->first, "main");
  EXPECT_EQ(resolve_change("/nonexistent", "main", "").error(), "This folder is not a git repository.");
}

TEST(ChangeTrace, FetchesRemoteNotesAndReadsThem) {
  TraceWorld w;
  const std::string c = w.clone.string();
  // Nothing local yet: the trace reads no notes, presence fetches them.
  auto before = change_trace(c, "main", "");
  // The commit itself resolves, so the answer is ok with null notes: a missing note is not an
  // error.
  EXPECT_EQ(before.dump(),
            Json({{"ok", true}, {"head", w.head}, {"envelope", nullptr}, {"attestation", nullptr}}).dump());
  // Removed so that the later check shows whether the fetch itself writes this file, which belongs
  // to the user's own fetches.
  fs::remove(w.clone / ".git" / "FETCH_HEAD");
  EXPECT_TRUE(change_trace_present(c, "main", ""));
  auto after = change_trace(c, " main ", w.head.substr(0, 7));
  EXPECT_EQ(after["envelope"], "{\"schema\":\"x\"}\n");
  EXPECT_EQ(after["attestation"], "signed\n");
  // Fetched notes go under refs/notes/remotes/origin, apart from refs/notes/eccp, so they cannot
  // overwrite notes made locally.
  EXPECT_EQ(sh(w.clone, "git for-each-ref --format='%(refname)' refs/notes"),
            "refs/notes/remotes/origin/eccp\nrefs/notes/remotes/origin/eccp-attest");
  EXPECT_FALSE(fs::exists(w.clone / ".git" / "FETCH_HEAD"));

  // An unknown head under a known branch falls back to the branch; an
  // unknown branch alone is unresolved.
  EXPECT_EQ(change_trace(c, "main", "1234567")["head"], w.head);
  EXPECT_EQ(change_trace(c, "nope", "")["head"], nullptr);
  EXPECT_FALSE(change_trace_present(c, "nope", ""));

  // Not offered: the unsupported answer, and no presence.
  w.now += 1h;
  seams().offered = [] { return false; };
  EXPECT_EQ(change_trace(c, "main", "")["code"], "unsupported");
  EXPECT_FALSE(change_trace_present(c, "main", ""));
}

TEST(ChangeTrace, NoteSizeLimitFailsTheWholeAnswer) {
  TraceWorld w;
  const std::string c = w.clone.string();
  // Notes made from blobs as they are (a note's own cleanup would add a line feed).
  sh(w.clone,
     "head -c 524288 /dev/zero | tr '\\0' a > exact && head -c 524289 /dev/zero | tr '\\0' a > over && "
     "git -c user.email=t@t -c user.name=t notes --ref=eccp-attest add -C $(git hash-object -w exact) HEAD");
  // The limit is inclusive: a note of exactly 524288 bytes is returned whole.
  auto ok = change_trace(c, "", w.head);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["attestation"].get<std::string>().size(), 524288u);
  // The attestation still fits, yet one oversized note makes the whole answer an error, not a
  // partial trace.
  sh(w.clone, "git -c user.email=t@t -c user.name=t notes --ref=eccp add -C $(git hash-object -w over) HEAD");
  EXPECT_EQ(change_trace(c, "", w.head).dump(),
            R"({"ok":false,"error":"The note under refs/notes/eccp is larger than 524288 bytes."})");
}

TEST(ChangeTrace, FetchIsThrottledPerRepositoryAcrossWorktrees) {
  TraceWorld w;
  sh(w.clone, "git worktree add -q ../wt -b side");
  const std::string c = w.clone.string(), wt = (w.root / "wt").string();
  // The counter runs on across tests, so the checks below compare with this starting value.
  uint64_t n = fetch_count();
  EXPECT_TRUE(change_trace_present(c, "main", ""));
  w.now += 9s;
  EXPECT_TRUE(change_trace_present(wt, "main", ""));  // the worktree shares the clone's fetch state
  EXPECT_EQ(fetch_count(), n + 1);
  // Ten seconds have now passed since the first fetch. The skipped call at 9 s did not restart the
  // wait.
  w.now += 1s;
  change_trace_present(wt, "main", "");
  EXPECT_EQ(fetch_count(), n + 2);

  // A remote that cannot be reached: failures back off 10, 20, 40 … 600 s.
  sh(w.clone, "git remote set-url origin /nonexistent/remote.git");
  w.now += 10s;
  change_trace_present(c, "main", "");  // failure 1
  // One failure waits 10 s, two wait 20 s and three wait 40 s. Each step below advances by just
  // that much, so all three calls really fetch.
  w.now += 10s;
  change_trace_present(c, "main", "");  // failure 2
  w.now += 20s;
  change_trace_present(c, "main", "");  // failure 3
  EXPECT_EQ(fetch_count(), n + 5);
  w.now += 39s;
  EXPECT_TRUE(change_trace_present(c, "main", ""));  // the fetched copies still answer
  EXPECT_EQ(fetch_count(), n + 5);
  w.now += 1s;
  change_trace_present(c, "main", "");
  EXPECT_EQ(fetch_count(), n + 6);

  // Indexed by failures in a row; 0 is the normal pause after a success. From 1 on the wait
  // doubles: 6 failures give 320 s, and 7 would give 640 s but are held at 600 s.
  const std::chrono::seconds waits[] = {10s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
  for (uint32_t f = 0; f < 9; ++f) EXPECT_EQ(fetch_wait(f), waits[f]) << f;
  // The largest count must still give the cap, which a plain doubling or shift by that count would
  // overflow.
  EXPECT_EQ(fetch_wait(UINT32_MAX), 600s);
}

TEST(ChangeTrace, RemoteIsTheBranchesConfiguredOneElseOrigin) {
  TraceWorld w;
  const std::string c = w.clone.string();
  // "up" exists as a remote while "gone" is only named in the configuration, which separates a
  // usable setting from a stale one.
  sh(w.clone,
     "git remote add up ../remote.git && git config branch.main.remote up && "
     "git config branch.other.remote gone");
  EXPECT_EQ(choose_remote(c, "main"), "up");
  EXPECT_EQ(choose_remote(c, "other"), "origin");
  sh(w.clone, "git remote remove origin");
  // The remote "up" still exists here, but another remote is not picked as a substitute for
  // origin.
  EXPECT_EQ(choose_remote(c, "other"), std::nullopt);
}

}  // namespace
}  // namespace ondrel::change_trace
