/*
 * Exercises the file helpers on real files in throwaway sandbox folders: writes and removals that
 * refuse links on the path, private folders, atomic replacement and bounded reads. Most checks
 * look at the disk after the call as well as at the returned outcome, because a refused write must
 * also leave the old content, link targets and folders untouched. Several count or look for
 * temporary files afterwards, since a write goes through one before it gets its final name. The
 * expected modes depend on the umask of the process, which one test changes and puts back.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::read_text;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

// Looks through subfolders too, so a temporary file left at any level under dir is counted.
size_t temp_files(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) ++n;
  return n;
}

// The folder levels below the root, outermost first. Outcomes report a refused level as an index
// into this list.
const std::vector<std::string> kDrafts = {".ondrel", "decisions", "drafts"};

}  // namespace

TEST(Nofollow, WritesThroughMissingFoldersWithTheModeAsked) {
  Sandbox t;
  auto r = write_file_nofollow(t.root, kDrafts, "d.md", "draft", 0644, false);
  ASSERT_EQ(r.code, NofollowCode::done);
  auto file = t.root / ".ondrel/decisions/drafts/d.md";
  EXPECT_EQ(read_text(file), "draft");
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode stays 0644; with 077 it is 0600.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ::stat((t.root / ".ondrel/decisions").c_str(), &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(temp_files(t.root), 0u);
  // Missing folders are made 0755, or with the folder mode asked, less the
  // file mode mask.
  const mode_t before = ::umask(002);
  EXPECT_EQ(write_file_nofollow(t.root, {"g"}, "f", "x", 0644, false).code, NofollowCode::done);
  EXPECT_EQ(write_file_nofollow(t.root, {"h"}, "f", "x", 0644, false, {}, 0777).code, NofollowCode::done);
  ::umask(before);
  ::stat((t.root / "g").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::stat((t.root / "h").c_str(), &st);
  // Under the mask 002 the default 0755 loses nothing, while the 0777 asked for "h" becomes 0775.
  // The group write bit is what tells the two folders apart.
  EXPECT_EQ(st.st_mode & 0777, 0775u);

  // Present target: kept without replace, replaced with it.
  EXPECT_EQ(write_file_nofollow(t.root, kDrafts, "d.md", "other", 0644, false).code, NofollowCode::exists);
  EXPECT_EQ(read_text(file), "draft");
  EXPECT_EQ(write_file_nofollow(t.root, kDrafts, "d.md", "other", 0644, true).code, NofollowCode::done);
  EXPECT_EQ(read_text(file), "other");
  EXPECT_EQ(temp_files(t.root), 0u);
}

TEST(Nofollow, LinksAndFilesOnThePathAreRefused) {
  Sandbox t;
  fs::create_directories(t.root / "elsewhere");
  fs::create_directories(t.root / ".ondrel");
  fs::create_directory_symlink(t.root / "elsewhere", t.root / ".ondrel/decisions");
  auto r = write_file_nofollow(t.root, kDrafts, "d.md", "x", 0644, false);
  EXPECT_EQ(r.code, NofollowCode::refused_at);
  // Index 1 is "decisions", the second level: ".ondrel" is a real folder and passes. The sentence
  // below joins the levels up to and including this one.
  EXPECT_EQ(r.index, 1u);
  EXPECT_TRUE(fs::is_empty(t.root / "elsewhere"));
  EXPECT_EQ(describe_nofollow_refusal(r, kDrafts, "The draft"),
            ".ondrel/decisions is a link or not a folder, so The draft is not written there.");

  Sandbox f;
  f.write(".ondrel", "not a folder");
  r = write_file_nofollow(f.root, kDrafts, "d.md", "x", 0644, false);
  EXPECT_EQ(r.code, NofollowCode::refused_at);
  EXPECT_EQ(r.index, 0u);

  // A link as the target counts as present; removal leaves it alone.
  Sandbox l;
  l.write("real", "keep");
  fs::create_symlink(l.root / "real", l.root / "key");
  // An empty folder list puts the name directly in the root. The link must not be followed here,
  // or the write would reach "real".
  EXPECT_EQ(write_file_nofollow(l.root, {}, "key", "x", 0600, false).code, NofollowCode::exists);
  EXPECT_EQ(remove_file_nofollow(l.root, {}, "key").code, NofollowCode::not_a_file);
  EXPECT_TRUE(fs::is_symlink(l.root / "key"));
  EXPECT_EQ(l.read("real"), "keep");
}

TEST(Nofollow, RemovalComparesTheWholeContent) {
  Sandbox t;
  t.write("key", "abc");
  // The file holds "abc". The wrong guesses differ in the last byte, run one byte longer ("abcd",
  // written as two joined literals) and stop one byte short, so neither a prefix match nor a
  // length check is enough. The matching case has to stay last because it removes the file.
  struct Case {
    std::optional<std::string> expected;
    bool removed;
  } cases[] = {{"abd", false},
               {"abc"
                "d",
                false},
               {"ab", false},
               {"abc", true}};
  for (const auto& c : cases) {
    auto r = remove_file_nofollow(t.root, {}, "key",
                                  c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt);
    // A mismatch is not an error: the code is still done, and only the removed flag tells that the
    // file was kept.
    EXPECT_EQ(r.code, NofollowCode::done);
    EXPECT_EQ(r.removed, c.removed) << *c.expected;
  }
  EXPECT_FALSE(fs::exists(t.root / "key"));
  // Missing folders count like a missing file: nothing to remove, and no failure.
  auto missing = remove_file_nofollow(t.root, {"no", "such"}, "key");
  EXPECT_EQ(missing.code, NofollowCode::done);
  EXPECT_FALSE(missing.removed);
}

TEST(Nofollow, TheLinkFallbackNeverOverwrites) {
  Sandbox t;
  int dir = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY);
  t.write(".t1.tmp", "new");
  t.write("target", "old");
  // The last argument turns off the rename that refuses to replace, which forces the fallback. The
  // result is an errno value, with 0 for success.
  EXPECT_EQ(place_temp_file(dir, ".t1.tmp", "target", false, /*no_replace_rename=*/false), EEXIST);
  EXPECT_EQ(t.read("target"), "old");
  t.write(".t2.tmp", "fresh");
  EXPECT_EQ(place_temp_file(dir, ".t2.tmp", "placed", false, false), 0);
  EXPECT_EQ(t.read("placed"), "fresh");
  EXPECT_FALSE(fs::exists(t.root / ".t2.tmp"));
  ::close(dir);
}

TEST(Nofollow, RacingWritersEndWithOneDoneAndOneExists) {
  Sandbox t;
  // A fresh name each round gives both writers an absent target again. In the first round they
  // also race to create the folder "d".
  for (int round = 0; round < 20; ++round) {
    std::string name = "f" + std::to_string(round);
    auto a = std::async(std::launch::async, [&] { return write_file_nofollow(t.root, {"d"}, name, "a", 0600, false); });
    auto b = std::async(std::launch::async, [&] { return write_file_nofollow(t.root, {"d"}, name, "b", 0600, false); });
    auto ra = a.get().code, rb = b.get().code;
    // On two bools != means exactly one is true, so two winners fail as surely as none. Together
    // with the next line, the loser must report exists and not some other error.
    EXPECT_TRUE((ra == NofollowCode::done) != (rb == NofollowCode::done));
    EXPECT_TRUE(ra == NofollowCode::exists || rb == NofollowCode::exists);
  }
  EXPECT_EQ(temp_files(t.root), 0u);
}

TEST(Nofollow, LevelChecksAndSentences) {
  Sandbox t;
  fs::create_directories(t.root / ".ondrel/decisions");
  t.write(".ondrel/decisions/d.md", "decided");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The name is taken one level above the target folder, in "decisions" and not in "drafts". The
  // check shares the flag with the test, which can then tell this exists from one caused by the
  // target itself.
  auto r = write_file_nofollow(t.root, kDrafts, "d.md", "x", 0644, false, name_taken_check("d.md", flag));
  EXPECT_EQ(r.code, NofollowCode::exists);
  EXPECT_TRUE(flag->load());
  // The check has to stop the write before the next level is created, so a refused draft leaves no
  // empty folder.
  EXPECT_FALSE(fs::exists(t.root / ".ondrel/decisions/drafts"));

  EXPECT_EQ(describe_nofollow_refusal(NofollowOutcome::of(NofollowCode::exists), {}, "The draft"),
            "The draft is already there.");
  EXPECT_EQ(describe_nofollow_refusal(NofollowOutcome::of(NofollowCode::not_a_file), {}, "The key"),
            "A link or a folder has the name of The key.");
  EXPECT_EQ(describe_nofollow_refusal(NofollowOutcome::fail(EACCES), {}, "The draft"),
            "The draft could not be written (permission denied).");
  EXPECT_TRUE(std::string(nofollow_temp_name("d.md")).starts_with(".d.md."));
  EXPECT_EQ(nofollow_temp_name("x").size(), std::string(".x.").size() + 16 + 4);
}

TEST(Nofollow, PrivateFolders) {
  Sandbox t;
  auto dir = t.root / "a/b/private";
  ASSERT_TRUE(create_private_dir(dir));
  struct stat st{};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_private_dir(dir));  // already there
  t.write("file", "x");
  auto file = create_private_dir(t.root / "file");
  ASSERT_FALSE(file);
  // A plain file in the place of the folder is an error, unlike the folder already being there.
  EXPECT_EQ(file.error().value(), EEXIST);

  // An open folder of an earlier version is made private, and so is one its
  // owner cannot read; a link to a folder is taken as it is, without a
  // change to the folder it points to.
  for (const char* name : {"open", "unreadable"}) {
    SCOPED_TRACE(name);
    auto folder = t.mkdir(name);
    // 0300 lets the owner write and enter but not read, so a helper that had to open the folder
    // for reading before changing its mode would fail on it. Replace sets exactly these bits,
    // whatever the umask left.
    fs::permissions(folder, fs::perms(std::string_view(name) == "open" ? 0755 : 0300), fs::perm_options::replace);
    ASSERT_TRUE(create_private_dir(folder));
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  auto shared = t.mkdir("shared");
  fs::permissions(shared, fs::perms(0755), fs::perm_options::replace);
  fs::create_directory_symlink(shared, t.root / "linked");
  ASSERT_TRUE(create_private_dir(t.root / "linked"));
  EXPECT_TRUE(fs::is_symlink(t.root / "linked"));
  ::stat(shared.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AtomicWrite, ReplacesWholeAndCleansUp) {
  Sandbox t;
  auto file = t.root / "store.json";
  // This is the default temporary name for store.json. A leftover there must neither block the
  // write nor end up in the result.
  t.write("store.json.tmp", "left over");
  ASSERT_TRUE(write_file_atomic(file, "one", {.mode = 0600, .sync_folder = true}));
  EXPECT_EQ(read_text(file), "one");
  EXPECT_FALSE(fs::exists(t.root / "store.json.tmp"));
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(read_text(file), "two");
  // A folder in the way of the rename: refused, nothing left behind.
  fs::create_directories(t.root / "dir.json/inside");
  // A file cannot be renamed over a folder, so this write fails at its last step, when the
  // temporary file already exists and has to be removed.
  auto r = write_file_atomic(t.root / "dir.json", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(t.root / "dir.json.tmp"));
  // Missing parent folders are not created here, in contrast to write_file_nofollow.
  EXPECT_FALSE(write_file_atomic(t.root / "missing/x.json", "x"));
  // A hidden temporary name: ".<name><suffix>" beside the file, a leftover removed.
  t.write(".store.json.7.tmp", "left over");
  ASSERT_TRUE(write_file_atomic(file, "three", {.temp_suffix = ".7.tmp", .hidden_temp = true}));
  EXPECT_EQ(read_text(file), "three");
  EXPECT_FALSE(fs::exists(t.root / ".store.json.7.tmp"));
}

// Whole-file reads never wait on a pipe, never take a device or a folder,
// and stop at their limit; only read_file follows a link at the name.
TEST(BoundedRead, NothingButARegularFileIsRead) {
  const size_t limit = 4096;
  struct Reader {
    const char* name;
    // False for a reader that takes no limit; the oversize entry is skipped for it, because a
    // large regular file is no reason for it to refuse.
    bool bounded;
    std::function<bool(const fs::path&)> refuses;
  } readers[] = {
      {"read_file_bounded", true, [&](const fs::path& p) { return !read_file_bounded(p, limit); }},
      {"read_file", true, [&](const fs::path& p) { return !read_file(p, limit); }},
      {"read_file_text", false, [](const fs::path& p) { return !read_file_text(p); }},
  };
  for (const auto& reader : readers) {
    for (ondrel::testing::Hostile h : ondrel::testing::kHostileEntries) {
      if (h == ondrel::testing::Hostile::oversize && !reader.bounded) continue;
      SCOPED_TRACE(std::string(reader.name) + " of " + ondrel::testing::hostile_name(h));
      Sandbox t;
      ondrel::testing::plant_hostile(h, t.root / "f", limit);
      // The read runs under run_bounded so that a reader stuck on a pipe shows up as a failed
      // result and does not hang the test run.
      auto run = ondrel::testing::run_bounded([&] { return reader.refuses(t.root / "f"); });
      EXPECT_EQ(run, ondrel::testing::BoundedRun::answered_true) << ondrel::testing::bounded_run_name(run);
    }
  }

  Sandbox t;
  // Exactly limit bytes must still be read whole: the limit is inclusive.
  t.write("exact", std::string(limit, 'x'));
  fs::create_symlink(t.root / "exact", t.root / "link");
  EXPECT_EQ(read_file(t.root / "exact", limit), std::string(limit, 'x'));
  EXPECT_EQ(read_file(t.root / "link", limit), std::string(limit, 'x'));
  EXPECT_EQ(read_file_text(t.root / "link"), std::string(limit, 'x'));
  auto bounded = read_file_bounded(t.root / "exact", limit);
  // The result has two layers. The outer one fails when the entry is refused, as for the link
  // below; the inner one is empty when there is no file, which counts as a successful answer.
  ASSERT_TRUE(bounded && *bounded);
  EXPECT_EQ(**bounded, std::string(limit, 'x'));
  EXPECT_FALSE(read_file_bounded(t.root / "link", limit));
  auto missing = read_file_bounded(t.root / "missing", limit);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}
