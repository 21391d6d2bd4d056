/*
 * Runs worktree grants against real git repositories in a sandbox. A grant turns a branch into a
 * worktree beside the checkout and writes a holder file into that worktree's git folder; a later
 * grant for the same branch reads it and reuses, takes over or refuses. The fixture exposes that
 * file, so tests can plant holders and locks of a chosen age instead of waiting. The script's text
 * answer is also parsed on its own, and the last test follows a worktree through its release.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

#include "../session_lifecycle/lifecycle_fixture.hpp"
#include "features/rights/build_folders.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/holders.hpp"
#include "features/rights/worktree_grant.hpp"
#include "features/rights/worktree_shell.hpp"
#include "features/session_lifecycle/seams.hpp"
#include "features/session_lifecycle/worktree_scripts.hpp"
#include "support/eventually.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;

// A bare origin with main, the main checkout whose base branch setting names
// main, and a local commit on main that origin does not have.
class WorktreeGrantTest : public ::testing::Test, public LifecycleProject {
 protected:
  // The extra commit is never pushed here, so main and origin/main differ and a new worktree's
  // HEAD tells which of them it was cut from. The root is resolved because the expected worktree
  // paths are compared as text, and a link in the sandbox path would break that.
  WorktreeGrantTest() {
    sh("git -C main config ondrel.baseBranch main && cd main && echo local > l.txt && git add l.txt && "
       "git commit -qm local");
    origin_main = std::string(text::trim(sh("git -C main rev-parse origin/main")));
    root_real = std::filesystem::canonical(root).string();
  }
  std::expected<WorktreeGrant, Failure> grant(const std::string& branch, const std::string& id,
                                              std::string folder = "") {
    return grant_worker_worktree(std::nullopt, folder.empty() ? main_dir() : folder, branch,
                                 new_holder_info(id, "Worker " + id));
  }
  // In a linked worktree git answers with that worktree's own git folder, not the shared one, so
  // every worktree has its own holder. The cd and pwd -P make the answer absolute even where git
  // prints a relative one. The output ends in a newline, which callers must trim before using it
  // as a path.
  std::string holder_file(const std::string& wt) const {
    return sh("cd '" + wt + "' && echo \"$(cd \"$(git rev-parse --git-dir)\" && pwd -P)/ondrel-holder\"");
  }
  std::string holder_text(const std::string& wt) const { return read_text(std::string(text::trim(holder_file(wt)))); }
  void write_holder(const std::string& wt, const std::string& body) const {
    write_text(std::string(text::trim(holder_file(wt))), body);
  }
  std::string origin_main, root_real;
};

// Gives the value of the first line that starts with the key and an equals sign. A missing key and
// an empty value both give "", so a check against "" can't tell them apart.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

TEST_F(WorktreeGrantTest, MakesTheWorktreeFromTheBaseLineAndGrantsItAgain) {
  // The folder name drops the branch's first part: feat/work-ab12 becomes main-wt/work-ab12, next
  // to the checkout main.
  auto g = grant("feat/work-ab12", "s1");
  ASSERT_TRUE(g) << g.error();
  const std::string wt = root_real + "/main-wt/work-ab12";
  EXPECT_EQ(g->path, wt);
  EXPECT_TRUE(g->created);
  EXPECT_EQ(g->warn, std::nullopt);
  EXPECT_EQ(std::string(text::trim(sh("git -C '" + wt + "' rev-parse HEAD"))), origin_main);
  EXPECT_EQ(std::string(text::trim(sh("git -C '" + wt + "' symbolic-ref --short HEAD"))), "feat/work-ab12");
  // A new branch without an upstream.
  EXPECT_EQ(sh("git -C '" + wt + "' config --get branch.feat/work-ab12.merge || true"), "");
  const std::string h = holder_text(wt);
  EXPECT_EQ(field(h, "session"), "s1");
  EXPECT_EQ(field(h, "name"), "Worker s1");
  EXPECT_EQ(field(h, "app"), app_instance_label());
  // The holder names the test process itself, which is alive for the whole test. That is what
  // makes the second session below meet a running holder.
  EXPECT_EQ(field(h, "pid"), std::to_string(::getpid()));
  EXPECT_FALSE(field(h, "pstart").empty());
  EXPECT_EQ(field(h, "made"), origin_main);

  // The same session again, from the main checkout or from the worktree,
  // also once a tag bears the branch's name.
  struct Again {
    std::string from;
    bool tagged;
  };
  // Once a tag has the same name, the short name is ambiguous to git, and revision lookup prefers
  // the tag. The grant must still recognise the branch. The value of made has to survive each
  // repeat, although these grants create nothing.
  for (const Again& a : std::vector<Again>{{main_dir(), false}, {wt, false}, {main_dir(), true}, {wt, true}}) {
    if (a.tagged) sh("git -C main tag -f feat/work-ab12 >/dev/null");
    auto again = grant("feat/work-ab12", "s1", a.from);
    ASSERT_TRUE(again) << a.from << (a.tagged ? " (tagged): " : ": ") << again.error();
    EXPECT_EQ(again->path, wt);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(field(holder_text(wt), "made"), origin_main);
  }

  // Another session meets the live holder (our own process).
  auto other = grant("feat/work-ab12", "s2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().sentence,
            "The worktree " + wt +
                " is held by Worker s1, which still runs there; a session writes only its own. Give this "
                "one another branch, or end Worker s1 first.");
  EXPECT_EQ(other.error().code, ErrorCode::held);
}

TEST_F(WorktreeGrantTest, JudgesAHolderWhoseProcessIsGoneByItsAge) {
  ASSERT_TRUE(grant("feat/work-cd34", "s1"));
  const std::string wt = root_real + "/main-wt/work-cd34";
  const long now = static_cast<long>(std::time(nullptr));
  // No Linux process can have this pid, so only the age in at= is left to judge by. At 60 seconds
  // the holder still counts as starting, inside the 2 minutes the refusal speaks of.
  write_holder(wt, "session=old\nname=Old one\napp=x:1\npid=999999999\npstart=\ntmux=\nat=" + std::to_string(now - 60) +
                       "\nmade=abc\n");
  auto starting = grant("feat/work-cd34", "s2");
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().sentence,
            "The worktree " + wt +
                " is held by Old one, which is starting; try again in up to 2 minutes. A session "
                "writes only its own worktree.");

  // The same dead holder at 130 seconds is past the 120, so the second session takes the worktree
  // over.
  write_holder(wt, "session=old\nname=Old one\napp=x:1\npid=999999999\npstart=\ntmux=\nat=" +
                       std::to_string(now - 130) + "\nmade=abc\n");
  auto taken = grant("feat/work-cd34", "s2");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(taken->created);
  EXPECT_EQ(field(holder_text(wt), "session"), "s2");
  EXPECT_EQ(field(holder_text(wt), "made"), "");  // an existing worktree for a new session
}

TEST_F(WorktreeGrantTest, TakesOverAStaleLockAndGivesUpOnAFreshOne) {
  ASSERT_TRUE(grant("feat/work-ef56", "s1"));
  const std::string wt = root_real + "/main-wt/work-ef56";
  // The lock is a folder beside the holder file, and its modification time gives its age. The
  // grants below use the session that already holds the worktree, so only the lock can stop them.
  const std::string lock = std::string(text::trim(holder_file(wt))) + ".lock";
  sh("mkdir '" + lock + "' && touch -d '3 minutes ago' '" + lock + "'");
  auto taken = grant("feat/work-ef56", "s1");
  ASSERT_TRUE(taken) << taken.error();
  // The grant that took over the stale lock must also clear it away when done, or the next start
  // would find it.
  EXPECT_FALSE(std::filesystem::exists(lock));

  sh("mkdir '" + lock + "' && touch -d '1 minute ago' '" + lock + "'");
  // A fresh lock is waited for before the grant gives up, here at least 4 seconds, so a start that
  // finishes soon doesn't fail its neighbour.
  const auto start = std::chrono::steady_clock::now();
  auto busy = grant("feat/work-ef56", "s1");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().sentence,
            "The worker's worktree could not be made: " + wt + " is being taken by another start");
  EXPECT_GE(waited, std::chrono::seconds(4));
  // The lock belongs to the other start, so the one that gave up must leave it in place.
  EXPECT_TRUE(std::filesystem::is_directory(lock));
}

TEST_F(WorktreeGrantTest, WarnsAboutAnUnregisteredMergeDriver) {
  // Worktrees are cut from origin's main, so the attributes must be pushed and fetched; a local
  // commit alone would not reach them. The push takes the fixture's local commit along, which
  // leaves origin_main behind the real tip.
  sh("cd main && echo '*.gen merge=ondrel-gen' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
     "git push -q origin HEAD:main 2>/dev/null && git fetch -q origin");
  // A missing driver doesn't stop the grant: the worktree is made and the text comes back in warn.
  auto g = grant("feat/work-0a0a", "s1");
  ASSERT_TRUE(g) << g.error();
  const std::string wt = root_real + "/main-wt/work-0a0a";
  EXPECT_EQ(g->warn, "Merge drivers missing in " + wt +
                         " (.gitattributes names ondrel-gen): there is no Makefile and no scripts/derivations.py. "
                         "Merges of generated files will conflict; register them there with git config "
                         "merge.<name>.driver.");
  // A Makefile whose target registers the driver silences it.
  sh("cd main && printf 'setup-merge-drivers:\\n\\tgit config merge.ondrel-gen.driver true\\n' > Makefile && "
     "git add Makefile && git commit -qm make && git push -q origin HEAD:main 2>/dev/null && git fetch -q origin");
  // The first worktree was cut before the Makefile existed, so it takes a new branch to get one
  // that contains it.
  auto quiet = grant("feat/work-0b0b", "s1");
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->warn, std::nullopt);
}

TEST_F(WorktreeGrantTest, WarmsNodeModulesAsHardLinksFromASibling) {
  // The lock file goes through origin so that both worktrees contain the same one.
  sh("cd main && echo '{\"lockfileVersion\":3}' > package-lock.json && git add package-lock.json && "
     "git commit -qm lock && git push -q origin HEAD:main 2>/dev/null && git fetch -q origin");
  ASSERT_TRUE(grant("feat/work-1111", "s1"));
  const std::string first = root_real + "/main-wt/work-1111";
  // The times matter: npm's own record inside node_modules is made newer than package-lock.json,
  // so the sibling looks fully installed. The .vite folder is there to show that a cache is left
  // out.
  sh("mkdir -p '" + first + "/node_modules/left' && echo x > '" + first + "/node_modules/left/index.js' && mkdir '" +
     first + "/node_modules/.vite' && touch -d '1 minute ago' '" + first + "/package-lock.json' && touch '" + first +
     "/node_modules/.package-lock.json'");
  auto g = grant("feat/work-2222", "s2");
  ASSERT_TRUE(g) << g.error();
  const std::string second = root_real + "/main-wt/work-2222";
  struct stat a{}, b{};
  ASSERT_EQ(::stat((first + "/node_modules/left/index.js").c_str(), &a), 0);
  ASSERT_EQ(::stat((second + "/node_modules/left/index.js").c_str(), &b), 0);
  // The same inode means a hard link, not a copy, so a write in place through one worktree would
  // show in the other.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_FALSE(std::filesystem::exists(second + "/node_modules/.vite"));

  // Turned off, a new worktree gets nothing.
  sh("git -C main config ondrel.warm false");
  // Both earlier siblings are still there, so it is the setting that keeps node_modules away.
  ASSERT_TRUE(grant("feat/work-3333", "s3"));
  EXPECT_FALSE(std::filesystem::exists(root_real + "/main-wt/work-3333/node_modules"));
}

TEST_F(WorktreeGrantTest, RefusesWhatIsNoWorktreeOfOurs) {
  // A folder outside git is used as it is.
  write("plain/x", "x");
  // The path comes back exactly as passed in, and the branch plays no part.
  auto plain = grant("feat/work-4444", "s1", path("plain").string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->path, path("plain").string());
  EXPECT_FALSE(plain->created);

  // This is the folder the branch maps to, already there with a foreign file. The grant must
  // refuse it, not reuse or overwrite it.
  write("main-wt/work-5555/x", "x");
  auto taken = grant("feat/work-5555", "s1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sentence,
            "The worker's worktree could not be made: " + root_real +
                "/main-wt/work-5555 is there but is not this repository's worktree on feat/work-5555");

  // With a separate git dir, .git is a file that points to sep.git, not a folder.
  sh("git init -q --separate-git-dir=sep.git other && cd other && echo a > a && git add a && git commit -qm a");
  auto separate = grant("feat/work-6666", "s1", path("other").string());
  ASSERT_FALSE(separate);
  EXPECT_EQ(separate.error().sentence,
            "The worker's worktree could not be made: " + path("other").string() +
                " is in a repository without a .git folder; the app makes no worktree there");
}

// A checkout at "/" (seen from inside a private mount of the sandbox) keeps
// its worktrees in "/-wt", an absolute folder.
TEST_F(WorktreeGrantTest, MakesTheWorktreeOfACheckoutAtTheRoot) {
  sh("git init -q top && cd top && echo a > a && git add a && git commit -qm a");
  // The script is built here and run by hand, because it has to run inside the mount, where the
  // checkout is "/".
  const std::string script = grant_script({"/", "feat/work-7777", "work-7777", "s1", "Worker s1", "app:1", "", ""});
  // bwrap applies these in order, so the root must come first; mounted later, it would hide the
  // system folders.
  std::vector<std::string> args{"--bind",    path("top").string(),
                                "/",         "--ro-bind",
                                "/usr",      "/usr",
                                "--ro-bind", "/etc",
                                "/etc",      "--proc",
                                "/proc",     "--dev",
                                "/dev",      "--tmpfs",
                                "/tmp"};
  // Where /bin and the like are links into /usr, the same links are made inside, or bash and its
  // loader would not be found.
  for (const char* dir : {"bin", "lib", "lib64", "sbin"})
    if (std::filesystem::is_symlink(std::string("/") + dir))
      args.insert(args.end(), {"--symlink", std::filesystem::read_symlink(std::string("/") + dir).string(),
                               std::string("/") + dir});
  args.insert(args.end(), {"--chdir", "/", "bash", "-c", script});
  auto r = process::run(process::Command::argv("bwrap", args));
  // bwrap may be absent or barred from making namespaces, which says nothing about the script, so
  // the test is skipped.
  if (!r || !r->success() || r->out.empty()) GTEST_SKIP() << "no private root here: " << (r ? r->err : r.error());
  auto g = parse_grant_answer(r->out);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->path, "/-wt/work-7777");
  EXPECT_TRUE(g->created);
  // Seen from outside the mount, the same folder lies under top.
  EXPECT_TRUE(std::filesystem::is_directory(path("top/-wt/work-7777")));
}

TEST(GrantAnswer, ReadsTheMarkers) {
  struct Case {
    std::string answer;
    std::string result;  // "ok <path> <created> <warn>" or the sentence
    // Only a holder that still runs gives the code held; one that is starting keeps none, as do
    // the other refusals.
    ErrorCode code = ErrorCode::none;
  };
  // Each marker stands on its own line with its values below it. An empty name under @@held reads
  // as "another session", an empty path as "That worktree".
  const std::vector<Case> cases{
      {"@@warn\nDrivers missing.\n@@warm\nnpm . clean\n@@wt\n/w/a-wt/x\n@@new\n", "ok /w/a-wt/x 1 Drivers missing."},
      {"@@wt\n/w/a\n", "ok /w/a 0 -"},
      {"@@wt\nrel/a\n", "the worktree folder is unknown"},
      {"", "The worker's worktree could not be made (no answer)."},
      {"@@err\n  fatal: one\nfatal: two  \n", "The worker's worktree could not be made: fatal: one\nfatal: two"},
      {"@@held\n\nstarting\n/w/x\n",
       "The worktree /w/x is held by another session, which is starting; try again in up to 2 minutes. A session "
       "writes only its own worktree."},
      {"@@held\nAda\nruns\n\n",
       "That worktree is held by Ada, which still runs there; a session writes only its own. Give this one another "
       "branch, or end Ada first.",
       ErrorCode::held},
      {"@@jail\n/root\n", "The worktree would be outside ~/src and ~/ondrel-orchestrator on the host."},
  };
  for (const auto& c : cases) {
    auto g = parse_grant_answer(c.answer);
    std::string got = g ? "ok " + g->path + " " + (g->created ? "1" : "0") + " " + g->warn.value_or("-")
                        : g.error().sentence;
    EXPECT_EQ(got, c.result) << c.answer;
    EXPECT_EQ(g ? ErrorCode::none : g.error().code, c.code) << c.answer;
  }
  // The slug drops everything up to the first slash and turns later slashes into dashes:
  // release/v1/two gives v1-two. A name without a slash stays whole.
  EXPECT_EQ(worktree_slug("feat/work-a1b2"), "work-a1b2");
  EXPECT_EQ(worktree_slug("release/v1/two"), "v1-two");
  EXPECT_EQ(worktree_slug("solo"), "solo");
}

}  // namespace
}  // namespace ondrel::testing

namespace ondrel::testing {
namespace {

// A grant never used is dropped again with its branch and its build folder.
TEST_F(WorktreeGrantTest, ReleaseDropsAnUnusedWorktreeWithItsBuildFolder) {
  // As the rights feature sets it up when the application starts.
  lifecycle::set_build_cleanup(spawn_build_folder_prune);
  auto g = grant("feat/work-7777", "s7");
  ASSERT_TRUE(g) << g.error();
  const std::string common = std::filesystem::canonical(path("main/.git")).string();
  // The key is derived from the shared git folder and the worktree's path, so the folder made
  // below is the one the cleanup has to find.
  const std::string key = *worktree_folder_key(common, g->path);
  std::filesystem::create_directories(path("data/builds/" + key + "/cargo-target"));
  auto dropped = lifecycle::release_worktree(g->path, std::nullopt, "s7", true, path("data"));
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(std::filesystem::exists(g->path));
  EXPECT_FALSE(branch_exists("feat/work-7777"));
  // The cleanup is spawned and may outlast the release call, so the test polls every 50 ms for up
  // to a minute. The check after it gives the verdict.
  ondrel::testing::eventually([&] { return !std::filesystem::exists(path("data/builds/" + key)); },
                              std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(path("data/builds/" + key)));
}

}  // namespace
}  // namespace ondrel::testing
