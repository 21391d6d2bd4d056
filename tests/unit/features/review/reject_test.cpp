#include "features/review/reject.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "features/hostfs/service.hpp"
#include "review_fixture.hpp"
#include "support/refused_places.hpp"

namespace ondrel::review {
namespace {

namespace fs = std::filesystem;
using testing::ReviewSandbox;

// One finished turn of session "s1" that created new.txt, deleted old.txt
// and edited both edit.txt and kept.sh (mode 0750); other.txt was changed by
// someone else.
struct RejectWorld : ReviewSandbox {
  RejectWorld() {
    put("old.txt", "old\n");
    put("edit.txt", "before\n");
    put("kept.sh", "#!/bin/sh\n");
    put("other.txt", "o\n");
    fs::permissions(repo / "kept.sh", fs::perms(0750), fs::perm_options::replace);
    git("git add . && git commit -qm base");
    mark("s1", "start");
    put("new.txt", "new\n");
    fs::remove(repo / "old.txt");
    put("edit.txt", "after\n");
    put("kept.sh", "#!/bin/sh\necho hi\n");
    put("other.txt", "someone\n");
    touch("s1", {"new.txt", "old.txt", "edit.txt", "kept.sh"});
    turn = mark("s1", "end")["n"].get<uint32_t>();
  }
  std::expected<std::string, Failure> reject(const std::string& path, bool force = false) {
    return reject_turn_file(host_files, "s1", turn, path, force);
  }
  uint32_t turn = 0;
};

TEST(ReviewReject, CreatedAndDeletedFilesGoBackAndUndoReversesThem) {
  HostFileService host_files;
  RejectWorld w;
  auto created = w.reject("new.txt");
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(w.exists("new.txt"));
  auto undo_dir = w.review_folder / "undo";
  const std::string text = testing::read_text(undo_dir / (*created + ".json"));
  EXPECT_TRUE(text.starts_with(R"({"abs":")" + w.root + R"(/new.txt","prev":true,"now":false,"at":)")) << text;
  auto rec = json::parse(text).value();
  EXPECT_EQ(rec["prev"], true);
  EXPECT_EQ(rec["now"], false);
  EXPECT_EQ(rec["abs"], w.root + "/new.txt");
  EXPECT_EQ(testing::mode_of(undo_dir / (*created + ".prev")), 0600u);
  EXPECT_EQ(testing::mode_of(undo_dir), 0700u);

  auto deleted = w.reject("old.txt");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(w.file("old.txt"), "old\n");

  auto edited = w.reject("kept.sh");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(w.file("kept.sh"), "#!/bin/sh\n");
  EXPECT_EQ(testing::mode_of(w.repo / "kept.sh"), 0750u);

  EXPECT_EQ(undo_rejected_change(host_files, *created).value(), w.root + "/new.txt");
  EXPECT_EQ(w.file("new.txt"), "new\n");
  EXPECT_EQ(undo_rejected_change(host_files, *deleted).value(), w.root + "/old.txt");
  EXPECT_FALSE(w.exists("old.txt"));
  EXPECT_EQ(undo_rejected_change(host_files, *deleted).error(),
            Failure(ErrorCode::nothing_to_do, "Nothing to undo any more."));

  // Undo refuses when the file changed after the reject, and keeps the record.
  w.put("kept.sh", "mine\n");
  EXPECT_EQ(undo_rejected_change(host_files, *edited).error().sentence,
            "The file changed after the reject \u2014 undo it by hand.");
  EXPECT_TRUE(fs::exists(undo_dir / (*edited + ".json")));
  for (const char* bad : {"../x", "ab.cd", "a/b"})
    EXPECT_EQ(undo_rejected_change(host_files, bad).error().sentence, "bad undo token");
  EXPECT_EQ(undo_rejected_change(host_files, "").error().sentence, "Nothing to undo any more.");

  // A record that does not read as an undo record answers the reader's
  // words and puts nothing back.
  w.put("kept.sh", "#!/bin/sh\n");
  const std::string abs = w.root + "/kept.sh";
  struct Case {
    std::string record, error;
  } damaged[] = {
      {R"({"abs":")" + abs + R"(","host":5,"prev":false,"now":true,"at":1})", "expected a string"},
      {R"({"abs":")" + abs + R"(","prev":false,"now":true})", "missing field `at`"},
  };
  for (const auto& c : damaged) {
    testing::write_text(undo_dir / "abc.json", c.record);
    auto r = undo_rejected_change(host_files, "abc");
    ASSERT_FALSE(r) << c.record;
    EXPECT_NE(r.error().sentence.find(c.error), std::string::npos) << r.error().sentence;
    EXPECT_EQ(w.file("kept.sh"), "#!/bin/sh\n");
  }
}

// The undo folder is made for this account only when it is missing; one
// that is already there keeps its mode.
TEST(ReviewReject, AnUndoFolderThatIsThereKeepsItsMode) {
  HostFileService host_files;
  RejectWorld w;
  const auto undo_dir = w.review_folder / "undo";
  fs::create_directory(undo_dir);
  fs::permissions(undo_dir, fs::perms(0755), fs::perm_options::replace);
  auto token = w.reject("new.txt");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(testing::mode_of(undo_dir), 0755u);
  EXPECT_EQ(undo_rejected_change(host_files, *token).value(), w.root + "/new.txt");
  EXPECT_EQ(testing::mode_of(undo_dir), 0755u);
}

// A file that goes back into a folder the turn removed gets the folder back
// as mkdir -p makes it: every permission the file mode mask leaves.
TEST(ReviewReject, AFolderMadeAgainForAFileHasTheUsualMode) {
  HostFileService host_files;
  ReviewSandbox w;
  w.put("sub/old.txt", "old\n");
  w.git("git add . && git commit -qm base");
  w.mark("s1", "start");
  fs::remove_all(w.repo / "sub");
  w.touch("s1", {"sub/old.txt"});
  const auto turn = w.mark("s1", "end")["n"].get<uint32_t>();
  // A file standing where the folder was is in the way, not outside.
  w.put("sub", "a file\n");
  EXPECT_EQ(reject_turn_file(host_files, "s1", turn, "sub/old.txt", true).error().sentence, "Not a directory");
  fs::remove(w.repo / "sub");
  const mode_t before = ::umask(002);
  auto r = reject_turn_file(host_files, "s1", turn, "sub/old.txt", false);
  ::umask(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.file("sub/old.txt"), "old\n");
  EXPECT_EQ(testing::mode_of(w.repo / "sub"), 0775u);
}

TEST(ReviewReject, RefusalsComeBeforeAnyChange) {
  HostFileService host_files;
  RejectWorld w;
  EXPECT_EQ(w.reject("other.txt").error().sentence,
            "This file changed outside this agent \u2014 the review does not take it back.");
  EXPECT_EQ(w.reject("../etc/passwd").error().sentence, "not a path inside the worktree");
  EXPECT_EQ(reject_turn_file(host_files, "s1", 99, "new.txt", true).error().sentence, "This turn is no longer kept.");

  // Edited again after the turn: the code, then with force the reject goes
  // on and keeps the person's version for undo.
  w.put("edit.txt", "the person's\n");
  EXPECT_EQ(w.reject("edit.txt").error(), Failure(ErrorCode::changed, "changed-since"));
  auto forced = w.reject("edit.txt", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(w.file("edit.txt"), "before\n");
  EXPECT_EQ(testing::read_text(w.review_folder / "undo" / (*forced + ".prev")), "the person's\n");
  EXPECT_EQ(w.reject("edit.txt", true).error().sentence, "The file is already as it was before this turn.");

  // A command running in the worktree, or another session's open turn that
  // touched the path, makes the reject wait.
  w.tool("s2", "start", "run");
  EXPECT_EQ(w.reject("new.txt").error().sentence,
            "An agent's command is running in this worktree \u2014 reject when it has finished.");
  w.tool("s2", "denied", "run");
  w.mark("s2", "start");
  w.touch("s2", {"new.txt"});
  EXPECT_EQ(w.reject("new.txt").error().sentence,
            "An agent is changing this file in its running turn \u2014 reject when the turn has ended.");
  EXPECT_TRUE(w.exists("new.txt"));

  // A still open turn of its own.
  uint32_t open = w.mark("s1", "start")["n"].get<uint32_t>();
  EXPECT_EQ(reject_turn_file(host_files, "s1", open, "new.txt", true).error().sentence, "The turn is still running.");
}

TEST(ReviewReject, LinksAndTooLargeFilesAreLeftToThePerson) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("a.txt", "a\n");
  box.git("git add . && git commit -qm base");
  box.mark("s1", "start");
  fs::create_symlink("a.txt", box.repo / "link");
  auto big = box.put("big.bin", "");
  fs::resize_file(big, 25u << 20);
  box.put("sub/f.txt", "agent\n");
  box.touch("s1", {"link", "big.bin", "sub/f.txt"});
  uint32_t n = box.mark("s1", "end")["n"].get<uint32_t>();
  EXPECT_EQ(reject_turn_file(host_files, "s1", n, "link", true).error().sentence,
            "A link or submodule \u2014 change it by hand.");
  // The snapshots leave big.bin out, so the review cannot put it back.
  EXPECT_EQ(reject_turn_file(host_files, "s1", n, "big.bin", true).error().sentence,
            "Too large to track (over 20 MB) \u2014 change it by hand.");
  // The file's folder replaced by a link to a folder outside: the reject
  // must not remove the file there.
  auto outside = box.mkdir("outside");
  box.write("outside/f.txt", "agent\n");
  fs::remove_all(box.repo / "sub");
  fs::create_symlink(outside, box.repo / "sub");
  auto r = reject_turn_file(host_files, "s1", n, "sub/f.txt", false);
  EXPECT_FALSE(r);
  EXPECT_EQ(box.read("outside/f.txt"), "agent\n");
}

TEST(ReviewReject, UndoRecordsAreKeptToTwoHundred) {
  ReviewSandbox box;
  auto undo = box.mkdir("data/review/undo");
  for (int i = 0; i < 230; ++i) {
    std::string stem = (undo / ("r" + std::to_string(1000 + i))).string();
    testing::write_text(stem + ".json", "{}");
    testing::write_text(stem + ".prev", "p");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + i, 0}};
    ::utimensat(AT_FDCWD, (stem + ".json").c_str(), times, 0);
  }
  prune_undo_records(undo);
  size_t json = 0, prev = 0;
  for (const auto& e : fs::directory_iterator(undo)) {
    json += e.path().extension() == ".json";
    prev += e.path().extension() == ".prev";
  }
  EXPECT_EQ(json, 200u);
  EXPECT_EQ(prev, 200u);
  EXPECT_FALSE(fs::exists(undo / "r1029.json"));
  EXPECT_TRUE(fs::exists(undo / "r1030.json"));
}

// A link among the records counts with its record's time; a dangling one
// has no time and is neither kept nor counted.
TEST(ReviewReject, UndoRecordLinksCountWithTheirRecordsTime) {
  ReviewSandbox box;
  auto undo = box.mkdir("data/review/undo");
  auto stamp = [](const std::string& path, long sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  for (int i = 0; i < 200; ++i) {
    std::string json = (undo / ("r" + std::to_string(1000 + i) + ".json")).string();
    testing::write_text(json, "{}");
    stamp(json, 1'000'000 + i);
  }
  auto old = box.mkdir("elsewhere") / "old.json";
  testing::write_text(old.string(), "{}");
  stamp(old.string(), 1);
  fs::create_symlink(old, undo / "old.json");
  fs::create_symlink(box.repo / "missing.json", undo / "dangling.json");
  prune_undo_records(undo);
  EXPECT_FALSE(fs::is_symlink(undo / "old.json"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(undo / "r1000.json"));
  EXPECT_TRUE(fs::is_symlink(undo / "dangling.json"));
}

// A file the system will not write, in the undo folder or the worktree,
// keeps the system's sentence with its code, and the file is left as it was.
TEST(ReviewReject, AWriteTheSystemRefusesCarriesItsCode) {
  RejectWorld w;
  using Step = std::function<std::expected<void, Failure>()>;
  struct Case {
    const char* what;
    Step step;
    Failure failure;
  };
  std::vector<Case> cases = {
      {"undo copy in a folder never there",
       [] { return write_owner_only_file(testing::folder_never_there() / "x.prev", "x"); },
       {ErrorCode::missing, "No such file or directory"}},
  };
  if (::geteuid() != 0)
    cases.push_back({"reject in a worktree that is shut",
                     [&]() -> std::expected<void, Failure> {
                       fs::permissions(w.repo, fs::perms(0555), fs::perm_options::replace);
                       auto r = w.reject("edit.txt");
                       fs::permissions(w.repo, fs::perms(0755), fs::perm_options::replace);
                       if (!r) return std::unexpected(r.error());
                       return {};
                     },
                     {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    auto r = c.step();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.failure) << c.what;
  }
  EXPECT_EQ(w.file("edit.txt"), "after\n");
}

}  // namespace
}  // namespace ondrel::review
