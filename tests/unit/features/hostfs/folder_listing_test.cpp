/*
 * Turns a folder into a sorted, capped list of its child folders, each marked as a git working
 * copy or not, and checks this for the local disk and for a host. Locally, the kind given by the
 * folder read decides whether an entry is listed, and a look for .git sets its mark. For a host,
 * list_folder goes through the service of a LocalTransport, where the marks are asked with stat
 * requests that take a limited number of paths. Both hide dot names and names ending in ".app",
 * and follow links to folders.
 */
#include "features/hostfs/folder_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "features/hostfs/helpers.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::testing;

// Only the exact ".app" is hidden, so "Big.APP" stays. A .git file, as a linked worktree has,
// marks a folder just as a .git folder does, but a .git link that leads nowhere does not.
TEST(FolderListing, BundleSuffixIsCaseExactAndAGitFolderOrFileMarksAWorkingCopy) {
  Sandbox s;
  for (const char* d : {"Big.APP", "linked", "broken"}) fs::create_directories(s.root / d);
  s.write("linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
  fs::create_symlink(s.root / "nowhere", s.root / "broken/.git");
  auto listing = list_local_folder(s.root.string());
  ASSERT_TRUE(listing);
  std::vector<std::pair<std::string, bool>> got;
  for (auto& e : listing->dirs) got.emplace_back(e.name, e.git);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"Big.APP", false}, {"broken", false}, {"linked", true}}));
}

TEST(FolderListing, LocalFoldersOnly) {
  Sandbox s;
  for (const char* d : {"b", "A", "a", ".cache", "Tool.app", "notes/.git", "target"})
    fs::create_directories(s.root / d);
  s.write("file.txt", "x");
  fs::create_directory_symlink(s.root / "target", s.root / "link");
  fs::create_symlink(s.root / "file.txt", s.root / "filelink");
  fs::create_symlink(s.root / "gone", s.root / "broken");
  // The path goes through b and back, and the answer names the folder itself, so ".." steps are
  // resolved before the path and its parent are reported.
  auto listing = list_local_folder((s.root / "b/..").string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, s.root.string());
  EXPECT_EQ(listing->parent, s.root.parent_path().string());
  EXPECT_FALSE(listing->git);
  std::vector<std::string> names;
  for (auto& e : listing->dirs) names.push_back(e.name);
  ASSERT_EQ(names.size(), 6u);
  // The order ignores case, so "A" and "a" tie and may come either way round. They are left out
  // here and checked on their own below.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"b", "link", "notes", "target"}));
  EXPECT_TRUE((names[0] == "A" && names[1] == "a") || (names[0] == "a" && names[1] == "A"));
  // With the tied pair at 0 and 1, then b and link, index 4 is notes, the one folder with a .git.
  EXPECT_TRUE(listing->dirs[4].git);

  auto root = list_local_folder("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent, std::nullopt);
  EXPECT_EQ(list_local_folder((s.root / "file.txt").string()), std::unexpected(Failure("not a folder")));
  EXPECT_EQ(list_local_folder((s.root / "missing").string()),
            std::unexpected(Failure(ErrorCode::no_folder, "No such file or directory")));

  Sandbox many;
  // Starting at 1000 gives every name four digits, so name order is number order. Of d1000 to
  // d1599 the first 500 end at d1499, which shows that the list is cut after sorting and not in
  // the order the disk gives.
  for (int i = 0; i < 600; ++i) fs::create_directory(many.root / ("d" + std::to_string(1000 + i)));
  auto cut = list_local_folder(many.root.string());
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->dirs.size(), 500u);
  EXPECT_EQ(cut->dirs.front().name, "d1000");
  EXPECT_EQ(cut->dirs.back().name, "d1499");

  EXPECT_EQ(keep_browsable_folders({{"src", true}, {".git", true}, {"a.txt", false}, {"X.app", true}}),
            (std::vector<std::string>{"src"}));
  // The slash at the end of the folder is not doubled in the joined paths.
  EXPECT_EQ(git_marker_paths("/h/", {"a", "b"}), (std::vector<std::string>{"/h/a/.git", "/h/b/.git"}));
}

// The kind the folder read gives decides: a folder it names is listed
// without a stat of its own (one that cannot be searched, or a mount point
// that does not answer, fails any); only a link is looked at, and an entry
// whose kind could not be read is hidden whatever it is now.
TEST(FolderListing, EntryKindComesFromTheRead) {
  Sandbox s;
  fs::create_directories(s.root / "real/.git");
  s.write("file.txt", "x");
  fs::create_directory_symlink(s.root / "real", s.root / "to-dir");
  fs::create_symlink(s.root / "file.txt", s.root / "to-file");
  const fs::path unreadable = folder_never_there() / "sub";
  struct Case {
    std::string name;
    fs::path path;
    fs::file_type type;
    std::optional<bool> git;  // listed, with its mark; none when not listed
  };
  // The same path appears with different kinds to show that the kind decides. The unreachable
  // "sub" is listed unmarked as a directory but hidden as a link, since a link's target has to be
  // looked at. The existing "real" is hidden when its kind is none.
  for (const auto& c : std::vector<Case>{
           {"sub", unreadable, fs::file_type::directory, false},
           {"real", s.root / "real", fs::file_type::directory, true},
           {"to-dir", s.root / "to-dir", fs::file_type::symlink, true},
           {"to-file", s.root / "to-file", fs::file_type::symlink, std::nullopt},
           {"gone", unreadable, fs::file_type::symlink, std::nullopt},
           {"real", s.root / "real", fs::file_type::none, std::nullopt},
           {"to-dir", s.root / "to-dir", fs::file_type::unknown, std::nullopt},
           {"sub", unreadable, fs::file_type::none, std::nullopt},
           {"file.txt", s.root / "file.txt", fs::file_type::regular, std::nullopt},
           {".real", s.root / "real", fs::file_type::directory, std::nullopt},
           {"Real.app", s.root / "real", fs::file_type::directory, std::nullopt},
       }) {
    auto got = folder_entry(c.name, c.path, c.type);
    ASSERT_EQ(got.has_value(), c.git.has_value()) << c.name << " " << static_cast<int>(c.type);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->git, *c.git) << c.name;
  }
}

// A folder that cannot be listed keeps the system's sentence, with the code
// the page reads beside it: one that is not there is no_folder.
TEST(FolderListing, LocalFailuresCarryTheirCode) {
  Sandbox s;
  s.write("file.txt", "x");
  struct Case {
    fs::path folder;
    Failure failure;
  };
  std::vector<Case> cases = {
      {s.root / "missing", {ErrorCode::no_folder, "No such file or directory"}},
      {s.root / "file.txt/below", {ErrorCode::no_folder, "Not a directory"}},
      {folder_never_there(), {ErrorCode::no_folder, "No such file or directory"}},
  };
  // The permission case joins the table only when the helper has a folder to offer; otherwise the
  // other cases run alone.
  if (auto shut = folder_not_writable(s)) {
    fs::permissions(*shut, fs::perms::none);
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  }
  for (const auto& c : cases) {
    auto listing = list_local_folder(c.folder.string());
    ASSERT_FALSE(listing) << c.folder;
    EXPECT_EQ(listing.error(), c.failure) << c.folder;
  }
}

TEST(HostFolderListing, ListsChildFoldersWithGitMarks) {
  TempHome h;
  for (const char* d :
       {"src/app/.git", "src/app/b/.git", "src/app/A", "src/app/.hidden", "src/app/node.app", "src/c-target"})
    fs::create_directories(h.path(d));
  h.write("src/app/file.txt", "x");
  fs::create_directory_symlink(h.path("src/c-target"), h.path("src/app/c"));
  LocalTransport t(h.home());
  auto listing = list_folder(t.files(), "~/src/app", kHost);
  ASSERT_TRUE(listing) << listing.error();
  // The link c is listed under its own name, not that of its target, and the order ignores case,
  // which puts A before b.
  EXPECT_EQ(listing->to_json(),
            Json::parse(
                R"({"path":")" + h.path("src/app") + R"(","parent":")" + h.path("src") +
                R"(","git":true,"dirs":[{"name":"A","git":false},{"name":"b","git":true},{"name":"c","git":false}]})"));
  auto src = list_folder(t.files(), h.path("src"), kHost);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->parent.has_value());
  EXPECT_EQ(list_folder(t.files(), "~/src/app/file.txt", kHost).error().sentence, "not a folder");
  // A folder outside what the service serves gets the same sentence as a plain file, although /etc
  // is a folder.
  EXPECT_EQ(list_folder(t.files(), "/etc", kHost).error().sentence, "not a folder");
}

// More sub-folders than one stat request is answered for: every mark is
// still asked, the folder's own last.
TEST(HostFolderListing, MarksOfManySubFolders) {
  TempHome h;
  // The loop includes its upper bound, so there is one sub-folder more than a single stat request
  // takes.
  for (size_t i = 0; i <= kHostStatPathsMax; ++i)
    fs::create_directories(h.path("src/big/d" + std::to_string(i) + "/.git"));
  fs::create_directories(h.path("src/big/.git"));
  LocalTransport t(h.home());
  auto listing = list_folder(t.files(), "~/src/big", kHost);
  ASSERT_TRUE(listing) << listing.error();
  // The folder's own mark is the last one asked, so it is true only if the final request was sent
  // and its answer matched to the right path.
  EXPECT_TRUE(listing->git);
  ASSERT_EQ(listing->dirs.size(), kFolderListingMax);
  for (const auto& e : listing->dirs) EXPECT_TRUE(e.git) << e.name;
}

TEST(HostFolderListing, ParentAtTheRootAndWithoutAHome) {
  // Without a known home only "/" has no parent. With one, going up also stops at its src folder,
  // and "/top" goes up to "/" rather than to an empty path.
  EXPECT_EQ(host_parent_folder("/", std::nullopt), std::nullopt);
  EXPECT_EQ(host_parent_folder("/home/u/src", std::nullopt), "/home/u");
  EXPECT_EQ(host_parent_folder("/home/u/src", "/home/u"), std::nullopt);
  EXPECT_EQ(host_parent_folder("/home/u/src/app", "/home/u"), "/home/u/src");
  EXPECT_EQ(host_parent_folder("/top", "/home/u"), "/");
}

}  // namespace
}  // namespace ondrel
