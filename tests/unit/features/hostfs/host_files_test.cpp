/*
 * Checks how a file on a host becomes a local copy that can be opened, and how the argument lists
 * for the companion tool are built. A copy lives in a folder made from the host's name and a hash
 * of the full path, next to a stamp that holds the size and time of the file it was made from. The
 * tests change the file, the stamp's inputs and the connection in turn to see when the copy is
 * reused, replaced or refused. The last one follows a clicked link through the same copy to a
 * recording launcher.
 */
#include "features/hostfs/host_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "features/desktop/open_links.hpp"
#include "features/hostfs/service.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::testing;

// Gives each test its own home, data folder and host. The transport is built from the home's path,
// so `h` must stay declared before `t`.
class CachedHostFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    // The form with an error code is used because a test may never have created the folder, and
    // cleaning up must not throw.
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  TempHome h;
  fs::path data = fs::path(::testing::TempDir()) / ("hostfs-data-" + std::to_string(::getpid()));
  LocalTransport t{h.home()};
  // The process id in the name keeps test processes that run side by side apart.
  std::string host = "pipe-" + std::to_string(::getpid());
};

TEST_F(CachedHostFiles, CopiesOnceAndAgainAfterAChange) {
  std::string file = h.path("src/pic.png");
  h.write("src/pic.png", "first");
  set_mtime(file, 2000000);
  auto copy = cache_remote_file(t.files(), data, host, file, 100);
  ASSERT_TRUE(copy) << copy.error();
  // The hash covers the whole remote path, so the folder can be worked out without asking the
  // host. That is what lets a copy be found again offline.
  fs::path folder = remote_files_dir(data) / host_cache_component(host) / fnv1a64_hex(file);
  EXPECT_EQ(*copy, (folder / "pic.png").string());
  std::ifstream stamp(folder / ".stamp");
  std::string stamp_text((std::istreambuf_iterator<char>(stamp)), {});
  // The stamp is the size in bytes and the time in milliseconds: "first" has 5 letters, and
  // 2000000 s are 2000000000 ms.
  EXPECT_EQ(stamp_text, "5 2000000000");
  // The copies may hold private content of the host, so the folder is open to its owner alone.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  // Same size and time: the copy is answered without reading the file.
  h.write("src/pic.png", "other");
  // Writing the file moved its time, so it is set back. "other" has 5 letters like "first", and
  // the stamp therefore still matches.
  set_mtime(file, 2000000);
  std::ifstream again(cache_remote_file(t.files(), data, host, file, 100).value());
  // Seeing the old text proves that the stamp decides. A change that keeps both size and time goes
  // unnoticed.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "first");

  // Seven bytes no longer match the stamp's 5, so the file is fetched again into the same folder.
  h.write("src/pic.png", "changed");
  std::ifstream changed(cache_remote_file(t.files(), data, host, file, 100).value());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(changed)), {}), "changed");
  // No name with the prefix of unfinished copies may be left once the fetch is done.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".part-")) << e.path();

  // The host gone: the last copy stands in; a file never copied is missing.
  int pid = service_pid(t.files(), host);
  t.fail_starts();
  kill_service(t.files(), host, pid);
  EXPECT_EQ(cache_remote_file(t.files(), data, host, file, 100), *copy);
  EXPECT_EQ(cache_remote_file(t.files(), data, host, h.path("src/never.png"), 100).error().sentence, "missing");
  // Offline, the host can't say that this is a folder, so it counts as never copied. With the host
  // up, the next test gets "not a file" for the same path.
  EXPECT_EQ(cache_remote_file(t.files(), data, host, h.path("src/."), 100).error().sentence, "missing");
}

TEST_F(CachedHostFiles, RefusalsAndNames) {
  // Without a host the path comes back as it is. The file need not exist and the cap of 1 plays no
  // part.
  EXPECT_EQ(cache_remote_file(t.files(), data, std::nullopt, "/some/where.png", 1), "/some/where.png");
  // Neither "/" nor a path that ends in ".." has a file name under which a copy could be stored.
  EXPECT_EQ(cache_remote_file(t.files(), data, host, "/", 100).error().sentence, "not a file");
  EXPECT_EQ(cache_remote_file(t.files(), data, host, h.path("src/.."), 100).error().sentence, "not a file");
  // "." is a folder, which the host refuses to read.
  EXPECT_EQ(cache_remote_file(t.files(), data, host, h.path("src/."), 100).error().sentence, "not a file");
  h.write("src/big.bin", std::string(200, 'b'));
  EXPECT_EQ(cache_remote_file(t.files(), data, host, h.path("src/big.bin"), 100).error().sentence, "too large");
  // A refused file leaves no folder behind, so it can't be taken for a copy later.
  EXPECT_FALSE(fs::exists(remote_files_dir(data) / host_cache_component(host) / fnv1a64_hex(h.path("src/big.bin"))));

  h.write("src/one/same.txt", "1");
  h.write("src/two/same.txt", "2");
  auto a = cache_remote_file(t.files(), data, host, h.path("src/one/same.txt"), 100);
  auto b = cache_remote_file(t.files(), data, host, h.path("src/two/same.txt"), 100);
  ASSERT_TRUE(a && b);
  // Both files are called same.txt. Only the hash of the full path keeps the second from
  // overwriting the first.
  EXPECT_NE(fs::path(*a).parent_path(), fs::path(*b).parent_path());

  // A host file named ".stamp" does not meet the stamp file; other dot
  // files keep their names.
  h.write("src/.stamp", "content");
  auto stamp_file = cache_remote_file(t.files(), data, host, h.path("src/.stamp"), 100);
  ASSERT_TRUE(stamp_file) << stamp_file.error();
  // The leading dot is written as %2E, which frees the name for the real stamp that the next check
  // finds in the same folder.
  EXPECT_EQ(fs::path(*stamp_file).filename(), "%2Estamp");
  EXPECT_TRUE(fs::exists(fs::path(*stamp_file).parent_path() / ".stamp"));
  h.write("src/.env", "A=1");
  EXPECT_EQ(fs::path(cache_remote_file(t.files(), data, host, h.path("src/.env"), 100).value()).filename(), ".env");
  // Names that begin with ".part-" are changed as well, since unfinished copies use that prefix.
  // For ".stamp" only the exact name counts, so ".stamp2" stays.
  EXPECT_EQ(cached_copy_name(".part-1-x"), "%2Epart-1-x");
  EXPECT_EQ(cached_copy_name(".stamp2"), ".stamp2");

  // The hash is part of a path on disk, so another result would orphan the copies already made.
  // The leading zero shows that it is padded to 16 digits.
  EXPECT_EQ(fnv1a64_hex("/a"), "07d66707b49cd92d");
  // The result must be one folder name that can't lead elsewhere. "." and ".." would, so their
  // first dot is encoded, and "/" becomes %2F. Names such as ".box" and "..." are ordinary and
  // stay readable.
  EXPECT_EQ(host_cache_component("."), "%2E");
  EXPECT_EQ(host_cache_component(".."), "%2E.");
  EXPECT_EQ(host_cache_component("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(host_cache_component("me@box.lan"), "me@box.lan");
  EXPECT_EQ(host_cache_component(".box"), ".box");
  EXPECT_EQ(host_cache_component("..."), "...");
}

TEST(HostFilesArgs, CompanionToolArgumentLists) {
  EXPECT_EQ(host_cloud_status_args(),
            (std::vector<std::string>{"cloud", "status", "--json", "--contract", "local-read/1"}));
  // The order is fixed: the verb, the id, the extra words, then the optional pair, with --json at
  // the end.
  EXPECT_EQ(host_tasks_args("move", 42, {"--to", "done"}, std::pair<std::string, std::string>{"--note", "n"}),
            (std::vector<std::string>{"tasks", "move", "42", "--to", "done", "--note", "n", "--json"}));
  // Each text is the word after its option, one that begins with "-" too.
  EXPECT_EQ(host_bus_post_args({}, "-hi", std::string(), std::string("c"), "/r"),
            (std::vector<std::string>{"bus", "post", "--json", "--broadcast", "--message", "-hi", "--category", "c",
                                      "--project-root", "/r"}));
  // Each receiver gets its own --to, in the given order, and the absent category leaves no trace.
  EXPECT_EQ(host_bus_post_args({"a", "b"}, "hi", std::string("t"), std::nullopt, "/r"),
            (std::vector<std::string>{"bus", "post", "--json", "--to", "a", "--to", "b", "--message", "hi", "--thread",
                                      "t", "--project-root", "/r"}));
}

TEST_F(CachedHostFiles, OpenLinkOnAHostOpensTheFetchedCopy) {
  HostFileService& host_files = t.files();
  std::vector<std::string> opened;
  // The launcher only records what it is asked to open, so no desktop program starts. It notes the
  // last argument, or the program when there are none.
  set_desktop_launcher({[&](const process::Command& c) -> std::expected<void, std::string> {
                          opened.push_back(c.args.empty() ? c.program : c.args.back());
                          return {};
                        },
                        [](const process::Command&) { return true; }});
  // The first 8 bytes are the PNG signature, followed by 4 of filler, so the content as well as
  // the name says that this is an image.
  h.write("src/p/pic.png", std::string("\x89PNG\r\n\x1a\nrest", 12));
  h.write("src/p/notes.txt", "text");
  fs::create_directories(h.path("src/p/dir"));
  // The slashes at the end check that joining folder and link still gives a usable path.
  std::string cwd = h.path("src/p") + "//";
  // The ":3" is a line number as printed by tools. It has to be taken off before the file is
  // looked up, or pic.png would not be found.
  EXPECT_TRUE(open_link_work(host_files, data, "pic.png:3", cwd, false, host));
  ASSERT_EQ(opened.size(), 1u);
  // What gets opened is the copy in the data folder, not the remote path, which may mean another
  // file on this computer.
  EXPECT_TRUE(opened[0].starts_with(remote_files_dir(data).string())) << opened[0];
  EXPECT_TRUE(opened[0].ends_with("/pic.png")) << opened[0];
  // A text file is not handed to the desktop: an edit to the local copy would never reach the
  // host.
  EXPECT_EQ(open_link_work(host_files, data, "notes.txt", cwd, false, host).error().sentence,
            "Open it in the editor: files of a host only open here as text.");
  EXPECT_EQ(open_link_work(host_files, data, "dir", cwd, false, host).error().sentence, "Not found: dir");
  // Both numbers are taken off before the message is made, so it names the file alone.
  EXPECT_EQ(open_link_work(host_files, data, "gone.png:1:2", cwd, false, host).error().sentence, "Not found: gone.png");
  // The launcher holds a reference to the local list `opened`, so it must be replaced before the
  // test returns.
  reset_desktop_launcher();
}

}  // namespace
}  // namespace ondrel
