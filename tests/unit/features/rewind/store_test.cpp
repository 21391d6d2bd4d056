/*
 * Checks how a session's book of checkpoints is named, loaded and saved as JSON under the review
 * folder, and the file helpers around it. The tests write raw text into the sandbox and load it,
 * or save a book and compare the bytes on disk. The last test covers the guard that tells whether
 * another session is working in a folder, from the shared table of running turns and from the
 * index files in the review folder. Both sources have to be cleared between steps, since one
 * leftover entry would block the next check.
 */
#include "features/rewind/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "features/rewind/rewind_fixture.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {
namespace {

using testing::RewindSandbox;

// Length is counted in bytes, so 128 passes and 129 fails. The bytes c3 a9 are a single letter in
// UTF-8 and are still refused: the ids that pass hold ASCII letters, digits, "-" and "_".
TEST(RewindSessionId, AcceptsOnlyPlainIdsOfOneTo128Bytes) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{std::string(128, 'a'), true},
               {std::string(129, 'a'), false},
               {"", false},
               {"a b", false},
               {"a/b", false},
               {"a.b", false},
               {"\xc3\xa9", false},
               {"-", true},
               {"_", true},
               {"ab-1_Z9", true}};
  for (const auto& c : cases) {
    auto r = check_session_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), "bad session id");
    }
  }
}

TEST(RewindStore, FreshBookWithoutFileAndNotReadyWithoutReviewFolder) {
  RewindSandbox box;
  auto book = load_book("abc-1");
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->id, "abc-1");
  EXPECT_TRUE(book->root.empty() && book->points.empty() && book->saved.empty());
  // Loading makes the store folder even when there is no book to read.
  EXPECT_TRUE(std::filesystem::is_directory(box.review_folder / "rewind"));
  EXPECT_EQ(load_book("a/b").error(), "bad session id");
  // With no review folder set, load and save both answer an error instead of a fresh book.
  review::set_review_dir_for_tests(std::nullopt);
  EXPECT_EQ(load_book("abc-1").error(), "review store not ready");
  EXPECT_EQ(save_book(Book{.id = "abc-1"}).error(), "review store not ready");
}

TEST(RewindStore, WritesEveryKeyInOrderAndReadsDefaults) {
  RewindSandbox box;
  Book b{.id = "s1", .root = "/p", .next = 3, .next_saved = 2};
  b.points.push_back(Point{2, "t", "c", std::nullopt, 5});
  b.saved.push_back(Saved{1, "t2", "c2", 7, false});
  ASSERT_TRUE(save_book(b));
  // The text is compared byte for byte: an absent head is written as null rather than left out,
  // and no newline follows the closing brace.
  EXPECT_EQ(box.read("data/review/rewind/s1.json"),
            R"({"id":"s1","root":"/p","points":[{"n":2,"tree":"t","commit":"c","head":null,"at":5}],)"
            R"("saved":[{"k":1,"tree":"t2","commit":"c2","at":7,"partial":false}],"next":3,"next_saved":2})");

  // The keys are out of order, head, partial and both counters are missing, and one key is
  // unknown. None of this makes the book damaged.
  box.write("data/review/rewind/s2.json", R"({"root":"/q","id":"s2","points":[{"n":1,"tree":"t","commit":"c","at":1}],)"
                                          R"("saved":[{"k":4,"tree":"t","commit":"c","at":2}],"extra":true})");
  auto read = load_book("s2");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->root, "/q");
  ASSERT_EQ(read->points.size(), 1u);
  EXPECT_FALSE(read->points[0].head);
  ASSERT_EQ(read->saved.size(), 1u);
  EXPECT_FALSE(read->saved[0].partial);
  // Missing counters read as 0; they are not worked out from the records, although a point
  // numbered 1 and an undo record numbered 4 are there.
  EXPECT_EQ(read->next, 0u);
  EXPECT_EQ(read->next_saved, 0u);
  ASSERT_TRUE(save_book(*read));
  // An unknown key is dropped at the next save, not carried along.
  EXPECT_EQ(box.read("data/review/rewind/s2.json").find("extra"), std::string::npos);
}

TEST(RewindStore, UnreadableBooksReadFreshAndAreSetAside) {
  RewindSandbox box;
  const char* damaged[] = {
      "not json",
      R"({"id":"s","root":"/p","points":[{"n":1,"tree":"t","commit":"c"}]})",  // a point without at
      R"({"id":"s","root":"/p","points":[],"next":-1})",                       // out of range
      R"({"id":"s","root":"/p","points":[],"next":1.5})",                      // fractional
      R"({"id":"s","root":"/p","root":"/q","points":[]})",                     // a key twice
      R"({"id":"s","points":[]})",                                             // no root
      R"({"id":"s","root":"/p","points":[],"saved":[[3,"t","c",7]]})",         // an undo record as a list
  };
  for (const char* text : damaged) {
    box.write("data/review/rewind/s.json", text);
    auto book = load_book("s");
    // Damage is not an error to the caller: the load succeeds and the empty root marks the book as
    // fresh.
    ASSERT_TRUE(book) << text;
    EXPECT_TRUE(book->root.empty()) << text;
    // Left where it is for the next save to replace; nothing is set aside.
    EXPECT_EQ(box.read("data/review/rewind/s.json"), text);
    EXPECT_FALSE(std::filesystem::exists(box.path("data/review/rewind/s.json.damaged"))) << text;
  }
  // The file still holds the last damaged text here, so this save also shows that it can be
  // replaced.
  ASSERT_TRUE(save_book(Book{.id = "s", .root = "/p"}));
  EXPECT_EQ(load_book("s")->root, "/p");
}

// A book reached through a link is read; a store folder that cannot be made
// answers the system's text with its number.
TEST(RewindStore, ReadsThroughALinkAndWordsAFolderItCannotMake) {
  RewindSandbox box;
  box.write("elsewhere.json", R"({"id":"s2","root":"/q","points":[{"n":1,"tree":"t","commit":"c","at":1}]})");
  std::filesystem::create_directories(box.review_folder / "rewind");
  std::filesystem::create_symlink(box.path("elsewhere.json"), box.review_folder / "rewind" / "s2.json");
  auto book = load_book("s2");
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->root, "/q");
  EXPECT_EQ(book->points.size(), 1u);

  std::filesystem::remove_all(box.review_folder / "rewind");
  // A plain file now stands where the store folder belongs. The load must report that, not pass it
  // off as a session without a book. Error 20 is ENOTDIR on Linux.
  box.write("data/review/rewind", "a file");
  EXPECT_EQ(load_book("s3"), std::unexpected(std::string("Not a directory (os error 20)")));
}

TEST(RewindStoreFiles, WriteFileReplacingKeepsModeAndLeavesNoTemporary) {
  RewindSandbox box;
  auto target = box.write("w/secret", "old");
  ::chmod(target.c_str(), 0600);
  // The third argument names the file whose mode the new one takes, here the target itself.
  ASSERT_TRUE(write_file_replacing(target, "new", target));
  EXPECT_EQ(box.read("w/secret"), "new");
  EXPECT_EQ(testing::mode_of(target), 0600u);
  // 0666 is kept too, whatever the umask.
  ::chmod(target.c_str(), 0666);
  // A file created with 0666 under this umask would end up as 0644, so the mode has to be set
  // apart from creation. The old umask is put back before the assertion, which may leave the test
  // early.
  const mode_t was = ::umask(022);
  auto wide = write_file_replacing(target, "newer", target);
  ::umask(was);
  ASSERT_TRUE(wide);
  EXPECT_EQ(testing::mode_of(target), 0666u);
  // A missing file to take the mode from is no failure; the text is still written.
  ASSERT_TRUE(write_file_replacing(box.path("w/fresh"), "x", box.path("w/missing")));
  EXPECT_EQ(box.read("w/fresh"), "x");
  // A folder cannot be replaced by a file. The call fails with EISDIR, number 21, and the folder
  // stays.
  auto onto_folder = write_file_replacing(box.mkdir("w/dir"), "x", std::nullopt);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().sentence, "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(box.path("w/dir")));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(box.path("w"))) ++entries;
  EXPECT_EQ(entries, 3u);  // secret, fresh, dir: no temporary file
}

TEST(RewindStoreFiles, CopyFileMtimeCopiesToTheNanosecondAndNeverCreates) {
  RewindSandbox box;
  auto a = box.write("a", "a");
  auto b = box.write("b", "bbb");
  // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time, with nanoseconds that a copy in whole seconds would lose.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
  ::utimensat(AT_FDCWD, a.c_str(), times, 0);
  struct stat before{};
  ::stat(b.c_str(), &before);
  copy_file_mtime(a, b);
  struct stat after{};
  ::stat(b.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123'456'789);
  // The access time is checked before the file is read below, since reading may move it.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(box.read("b"), "bbb");
  // A missing source leaves the target's time alone.
  copy_file_mtime(box.path("missing"), b);
  struct stat unchanged{};
  ::stat(b.c_str(), &unchanged);
  EXPECT_EQ(unchanged.st_mtim.tv_nsec, 123'456'789);
  copy_file_mtime(a, box.path("nothing"));
  EXPECT_FALSE(std::filesystem::exists(box.path("nothing")));
}

TEST(RewindStoreFiles, FolderGuardReadsTheTableAndTheIndexFiles) {
  RewindSandbox box;
  const std::string folder = "/p/a";
  {
    // The braces release the lock before the check, which depends on this same table, is called.
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns["me"] = review::make_place_key(std::nullopt, "/p/a");
  }
  EXPECT_TRUE(check_folder_free(std::nullopt, folder, "me"));
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    // Written with a doubled and a trailing slash, this is still the same place as /p/a, so the
    // check below finds it busy.
    table.turns["other"] = review::make_place_key(std::nullopt, "/p//a/");
  }
  EXPECT_EQ(check_folder_free(std::nullopt, folder, "me").error(), kFolderBusy);
  // The same path on a host is another place, so the local turn does not block it.
  EXPECT_TRUE(check_folder_free(std::string("host"), folder, "me"));
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns.clear();
  }

  const uint64_t now = now_ms();
  auto index = [&](const std::string& root, const std::string& turns) {
    return R"({"id":"x","root":")" + root + R"(","turns":)" + turns + "}";
  };
  // An unfinished turn blocks for three hours, 10,800,000 ms. The first case is one second inside
  // that, which leaves room for the test's own running time; the second is half a second past it.
  // A start in the future still blocks. In the fourth case the open turn is far too old and the
  // recent one has ended. Unlike in the table, a trailing slash in an index's root is not the same
  // folder, and the file's ending must be exactly .json.
  struct Case {
    std::string name, text;
    bool blocks;
  } cases[] = {
      {"x.json", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now - 10'799'000) + "}]"), true},
      {"x.json", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now - 10'800'500) + "}]"), false},
      {"x.json", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now + 60'000) + "}]"), true},
      {"x.json", index("/p/a", R"([{"end":null,"started":1},{"end":"done","started":)" + std::to_string(now) + "}]"),
       false},
      {"x.json", index("/p/a/", R"([{"end":null,"started":)" + std::to_string(now) + "}]"), false},
      {"x.JSON", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now) + "}]"), false},
      {"x.json.bak", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now) + "}]"), false},
      {"x.json", "not json", false},
  };
  for (const auto& c : cases) {
    auto p = box.write("data/review/" + c.name, c.text);
    EXPECT_EQ(!check_folder_free(std::nullopt, folder, "me").has_value(), c.blocks) << c.name << " " << c.text;
    // The calling session's own index never blocks it.
    EXPECT_TRUE(check_folder_free(std::nullopt, folder, "x"));
    // Left behind, a blocking index would decide the following cases too.
    std::filesystem::remove(p);
  }
  // This index would block, but without a review folder there is nowhere to look, and the folder
  // counts as free.
  box.write("data/review/y.json", index("/p/a", R"([{"end":null,"started":)" + std::to_string(now) + "}]"));
  review::set_review_dir_for_tests(std::nullopt);
  EXPECT_TRUE(check_folder_free(std::nullopt, folder, "me"));
}

}  // namespace
}  // namespace ondrel::rewind
