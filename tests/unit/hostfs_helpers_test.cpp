// The host-aware helpers, cached host files, host folder listings and the
// media check, on this computer and on a host served by a local python3
// child standing in for ssh.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "features/hostfs/folder_listing.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/media_check.hpp"
#include "support/hostfs_test_support.hpp"
#include "features/media/media_paths.hpp"
#include "features/desktop/open_links.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::LocalTransport;
using testing::TempHome;
using testing::kill_service;
using testing::service_pid;

const std::string kHost = "pipe-host";

void set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// ---- stat, list, remove, git

TEST(HostfsHelpers, StatHereAndOnAHost) {
  TempHome h;
  h.write("src/a.txt", "hello");
  LocalTransport t(h.home());
  auto here = stat_paths(std::nullopt, {h.path("src/a.txt"), h.path("src/none")});
  auto there = stat_paths(kHost, {h.path("src/a.txt"), h.path("src/none")});
  ASSERT_EQ(here.size(), 2u);
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(here[0], there[0]);
  EXPECT_FALSE(there[1].exists);
  EXPECT_EQ(here[0].real, h.path("src/a.txt"));
  EXPECT_EQ(here[0].size, 5u);
  EXPECT_EQ(here[0].mode, 0644u);
  EXPECT_TRUE(here[0].file);
  EXPECT_EQ(here[1], StatRecord{});

  t.fail_starts();
  auto gone = stat_paths("other-host", {"~/src/a", "~/src/b", "~/src/c"});
  EXPECT_EQ(gone, std::vector<StatRecord>(3));
  EXPECT_EQ(stat_path("other-host", "~/src/a"), StatRecord{});
}

TEST(HostfsHelpers, ServiceMembersOfOtherTypesReadAsZero) {
  StatRecord s = stat_record_from_json(
      Json{{"real", 5}, {"size", "9"}, {"exists", true}, {"dir", 1}, {"mode", -1}, {"mtime_ms", 1.5}});
  EXPECT_EQ(s, (StatRecord{"", 0, 0, 0, true, false, false}));
  DirEntry e = dir_entry_from_json(Json{{"name", "n"}, {"size", 3}, {"link", "yes"}});
  EXPECT_EQ(e.name, "n");
  EXPECT_EQ(e.size, 3u);
  EXPECT_FALSE(e.link);
}

TEST(HostfsHelpers, ListMarksLinksWithTheirOwnSizeAndTime) {
  TempHome h;
  fs::create_directories(h.path("src/p/real-dir"));
  h.write("src/p/f.txt", "abc");
  fs::create_directory_symlink(h.path("src/p/real-dir"), h.path("src/p/dir-link"));
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    auto entries = hostfs_list_dir(host, h.path("src/p"));
    ASSERT_TRUE(entries) << entries.error();
    std::map<std::string, DirEntry> by_name;
    for (const auto& e : *entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 3u);
    const DirEntry& link = by_name["dir-link"];
    EXPECT_TRUE(link.link);
    EXPECT_TRUE(link.dir);
    EXPECT_EQ(link.size, h.path("src/p/real-dir").size());
    struct stat own {};
    ::lstat(h.path("src/p/dir-link").c_str(), &own);
    EXPECT_EQ(link.mtime_ms, static_cast<uint64_t>(own.st_mtim.tv_sec) * 1000 + own.st_mtim.tv_nsec / 1000000);
    EXPECT_TRUE(by_name["f.txt"].file);
    EXPECT_FALSE(by_name["f.txt"].link);
  }
  EXPECT_EQ(hostfs_list_dir(std::nullopt, h.path("src/none")).error(), "No such file or directory");
  EXPECT_EQ(hostfs_list_dir(kHost, h.path("src/none")).error(), "missing");
}

TEST(HostfsHelpers, GitHereAndOnAHost) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  auto init = process::run(process::Command::shell(
      "cd " + process::shell_quote(h.path("src/r")) +
      " && git init -q -b main . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m first"));
  ASSERT_TRUE(init && init->success());
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    auto log = host_git(host, h.path("src/r"), {"log", "--format=%s"});
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->out, "first\n");
    EXPECT_EQ(log->code, 0);
    auto bad = host_git(host, h.path("src/r"), {"show", "nope"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->code, 128);
    EXPECT_TRUE(bad->err.starts_with("fatal:")) << bad->err;
    EXPECT_FALSE(bad->err.ends_with("\n"));
  }
  EXPECT_EQ(host_git(kHost, h.path("src/r"), {"push"}).error(), "git push is not offered");
}

TEST(HostfsHelpers, WhichRequestsMayUseTheAnswerCache) {
  EXPECT_FALSE(git_may_use_cache({"add", "-A"}, true));
  EXPECT_FALSE(git_may_use_cache({"log"}, true));
  EXPECT_TRUE(git_may_use_cache({"log"}, false));
  for (const char* write : {"add", "hash-object", "write-tree"}) EXPECT_FALSE(git_may_use_cache({write}, false));

  struct Case {
    std::vector<std::string> args;
    bool input;
    bool cached;
  } cases[] = {
      {{"cloud", "tasks", "list", "--json"}, false, true},
      {{"cloud", "tasks", "list", "--json"}, true, false},
      {{"tasks", "show", "3"}, false, true},
      {{"cloud", "status"}, false, true},
      {{"cloud"}, false, false},
      {{"call"}, false, true},
      {{"bus", "post"}, false, false},
      {{"bus", "list"}, false, true},
      {{"knowledge", "export"}, false, true},
      {{"knowledge", "add"}, false, false},
      {{"activity"}, false, false},
      {{"cloud", "cloud", "status"}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ondrel_cli_may_use_cache(c.args, c.input), c.cached) << ::testing::PrintToString(c.args);
}

TEST(HostfsHelpers, ToolsThatRunOnlyOnHosts) {
  EXPECT_EQ(host_ondrel_cli(std::nullopt, "/", {"status"}, "").error(), "local Ondrel is called by its own module");
  EXPECT_EQ(host_ondrel_cli_with_env(std::nullopt, "/", {"bus"}, {}).error(),
            "local Ondrel is called by its own module");
  EXPECT_EQ(host_forge_call(std::nullopt, "/", {"gh"}).error(), "local forge calls run in pipelines");
  EXPECT_EQ(host_bus_lists(std::nullopt, {"/"}, 5).error(), "local bus reads run in bus");
}

TEST(HostfsHelpers, BusListReplies) {
  EXPECT_EQ(bus_lists_from_body(R"([{"root":"/x","same":true}])", 2).error(),
            "bus_lists: one answer per root expected");
  EXPECT_TRUE(bus_lists_from_body("{}", 1).error().starts_with("bus_lists: invalid type: map"));
  EXPECT_TRUE(bus_lists_from_body("[", 1).error().starts_with("bus_lists: "));
  auto items = bus_lists_from_body(
      R"([{"root":"/x","same":true},{"err":" bad\u0007 thing \n"},{"doc":{"kind":"bus.list","messages":[1]}},{"doc":[]},7])",
      5);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0].value(), (Json{{"kind", "bus.list"}, {"messages", Json::array()}}));
  EXPECT_EQ((*items)[1].error(), "bad thing");
  EXPECT_EQ((*items)[2].value()["messages"].size(), 1u);
  EXPECT_EQ((*items)[3].error(), "Ondrel on the host gave no answer.");
  EXPECT_EQ((*items)[4].error(), "Ondrel on the host gave no answer.");
  EXPECT_EQ(clean_outside_text(std::string(300, 'x')).size(), 240u);
  EXPECT_EQ(clean_outside_text(std::string(250, 'x') + "\xc3\xa9"), std::string(240, 'x'));
}

TEST(HostfsHelpers, RemoveHereAndOnAHost) {
  TempHome h;
  h.write("src/a", "a");
  h.write("src/b", "b");
  fs::create_directories(h.path("src/d"));
  LocalTransport t(h.home());
  EXPECT_TRUE(remove_path_at(std::nullopt, h.path("src/a")));
  EXPECT_FALSE(fs::exists(h.path("src/a")));
  EXPECT_EQ(remove_path_at(std::nullopt, h.path("src/d")).error(), "Is a directory");
  ASSERT_TRUE(read_file_capped(kHost, h.path("src/b"), 10));
  EXPECT_GT(host_read_cache_size(), 0u);
  EXPECT_TRUE(remove_path_at(kHost, h.path("src/b")));
  EXPECT_EQ(host_read_cache_size(), 0u);
  EXPECT_EQ(remove_path_at(kHost, h.path("src/b")).error(), "missing");
  EXPECT_EQ(remove_path_at(kHost, h.path("src/d")).error(), "a folder");
}

// ---- reads and the read cache

TEST(HostfsHelpers, ReadsHereAndOnAHost) {
  TempHome h;
  h.write("src/twenty", "0123456789abcdefghij");
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    auto big = read_file_with_cache(host, h.path("src/twenty"), 10);
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->too_large);
    EXPECT_EQ(big->stat.size, 20u);
    EXPECT_EQ(read_file_capped(host, h.path("src/twenty"), 10).error(), "too large");
    EXPECT_EQ(*read_file_capped(host, h.path("src/twenty"), kNoCap).value(), "0123456789abcdefghij");
    EXPECT_EQ(read_file_capped(host, h.path("src"), 10).error(), "not a file");
    EXPECT_EQ(read_file_capped(host, h.path("src/none"), 10).error(), "missing");
  }
}

TEST(HostfsHelpers, HostReadCacheFollowsTheFile) {
  TempHome h;
  std::string file = h.path("src/f.txt");
  h.write("src/f.txt", "one");
  set_mtime(file, 1000000);
  LocalTransport t(h.home());
  auto first = read_file_with_cache(kHost, file, 100);
  ASSERT_TRUE(first) << first.error();
  auto second = read_file_with_cache(kHost, file, 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);  // the very same shared bytes
  EXPECT_EQ(second->stat.real, file);
  EXPECT_EQ(second->stat.mtime_ms, 1000000000u);

  h.write("src/f.txt", "two!");
  auto changed = read_file_with_cache(kHost, file, 100);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed->bytes, "two!");
  EXPECT_EQ(host_read_cache_size(), 4u);

  // Offline: the cached copy stands in; an uncached file fails.
  int pid = service_pid(kHost);
  t.fail_starts();
  kill_service(kHost, pid);
  auto offline = read_file_with_cache(kHost, file, 100);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(*offline->bytes, "two!");
  EXPECT_EQ(offline->stat, (StatRecord{file, 4, changed->stat.mtime_ms, 0, true, false, true}));
  EXPECT_TRUE(read_file_with_cache(kHost, h.path("src/other"), 100).error().starts_with("offline:"));
}

TEST(HostfsHelpers, HostReadOfARemovedFileDropsTheCopy) {
  TempHome h;
  h.write("src/f.txt", "one");
  LocalTransport t(h.home());
  ASSERT_TRUE(read_file_with_cache(kHost, h.path("src/f.txt"), 100));
  EXPECT_EQ(host_read_cache_size(), 3u);
  fs::remove(h.path("src/f.txt"));
  EXPECT_EQ(read_file_with_cache(kHost, h.path("src/f.txt"), 100).error(), "missing");
  EXPECT_EQ(host_read_cache_size(), 0u);
}

// ---- cached host files

class CachedHostFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(remote_files_dir() / host_cache_component(host), ec);
  }
  TempHome h;
  LocalTransport t{h.home()};
  std::string host = "pipe-" + std::to_string(::getpid());
};

TEST_F(CachedHostFiles, CopiesOnceAndAgainAfterAChange) {
  std::string file = h.path("src/pic.png");
  h.write("src/pic.png", "first");
  set_mtime(file, 2000000);
  auto copy = cache_remote_file(host, file, 100);
  ASSERT_TRUE(copy) << copy.error();
  fs::path folder = remote_files_dir() / host_cache_component(host) / fnv1a64_hex(file);
  EXPECT_EQ(*copy, (folder / "pic.png").string());
  std::ifstream stamp(folder / ".stamp");
  std::string stamp_text((std::istreambuf_iterator<char>(stamp)), {});
  EXPECT_EQ(stamp_text, "5 2000000000");
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  // Same size and time: the copy is answered without reading the file.
  h.write("src/pic.png", "other");
  set_mtime(file, 2000000);
  std::ifstream again(cache_remote_file(host, file, 100).value());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "first");

  h.write("src/pic.png", "changed");
  std::ifstream changed(cache_remote_file(host, file, 100).value());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(changed)), {}), "changed");
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".part-")) << e.path();

  // The host gone: the last copy stands in; a file never copied is missing.
  int pid = service_pid(host);
  t.fail_starts();
  kill_service(host, pid);
  EXPECT_EQ(cache_remote_file(host, file, 100), *copy);
  EXPECT_EQ(cache_remote_file(host, h.path("src/never.png"), 100).error(), "missing");
}

TEST_F(CachedHostFiles, RefusalsAndNames) {
  EXPECT_EQ(cache_remote_file(std::nullopt, "/some/where.png", 1), "/some/where.png");
  EXPECT_EQ(cache_remote_file(host, "/", 100).error(), "not a file");
  EXPECT_EQ(cache_remote_file(host, h.path("src/.."), 100).error(), "not a file");
  h.write("src/big.bin", std::string(200, 'b'));
  EXPECT_EQ(cache_remote_file(host, h.path("src/big.bin"), 100).error(), "too large");
  EXPECT_FALSE(fs::exists(remote_files_dir() / host_cache_component(host) / fnv1a64_hex(h.path("src/big.bin"))));

  h.write("src/one/same.txt", "1");
  h.write("src/two/same.txt", "2");
  auto a = cache_remote_file(host, h.path("src/one/same.txt"), 100);
  auto b = cache_remote_file(host, h.path("src/two/same.txt"), 100);
  ASSERT_TRUE(a && b);
  EXPECT_NE(fs::path(*a).parent_path(), fs::path(*b).parent_path());

  // A host file named ".stamp" does not meet the stamp file.
  h.write("src/.stamp", "content");
  auto stamp_file = cache_remote_file(host, h.path("src/.stamp"), 100);
  ASSERT_TRUE(stamp_file) << stamp_file.error();
  EXPECT_EQ(fs::path(*stamp_file).filename(), "%2Estamp");
  EXPECT_TRUE(fs::exists(fs::path(*stamp_file).parent_path() / ".stamp"));

  EXPECT_EQ(fnv1a64_hex("/a"), "07d66707b49cd92d");
  EXPECT_EQ(host_cache_component("."), "%2E");
  EXPECT_EQ(host_cache_component(".."), "%2E.");
  EXPECT_EQ(host_cache_component("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(host_cache_component("me@box.lan"), "me@box.lan");
}

TEST(HostFilesArgs, CompanionToolArgumentLists) {
  EXPECT_EQ(host_cloud_status_args(),
            (std::vector<std::string>{"cloud", "status", "--json", "--contract", "local-read/1"}));
  EXPECT_EQ(host_tasks_args("move", 42, {"--to", "done"}, std::pair<std::string, std::string>{"--note", "n"}),
            (std::vector<std::string>{"tasks", "move", "42", "--to", "done", "--note", "n", "--json"}));
  EXPECT_EQ(host_bus_post_args({}, "hi", std::string(), std::string("c"), "/r"),
            (std::vector<std::string>{"bus", "post", "--json", "--broadcast", "--message", "hi", "--category", "c",
                                      "--project-root", "/r"}));
  EXPECT_EQ(host_bus_post_args({"a", "b"}, "hi", std::string("t"), std::nullopt, "/r"),
            (std::vector<std::string>{"bus", "post", "--json", "--to", "a", "--to", "b", "--message", "hi", "--thread",
                                      "t", "--project-root", "/r"}));
}

TEST_F(CachedHostFiles, OpenLinkOnAHostOpensTheFetchedCopy) {
  std::vector<std::string> opened;
  set_desktop_launcher({[&](const process::Command& c) -> std::expected<void, std::string> {
                          opened.push_back(c.args.empty() ? c.program : c.args.back());
                          return {};
                        },
                        [](const process::Command&) { return true; }});
  h.write("src/p/pic.png", std::string("\x89PNG\r\n\x1a\nrest", 12));
  h.write("src/p/notes.txt", "text");
  fs::create_directories(h.path("src/p/dir"));
  std::string cwd = h.path("src/p") + "//";
  EXPECT_TRUE(open_link_work("pic.png:3", cwd, false, host));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(remote_files_dir().string())) << opened[0];
  EXPECT_TRUE(opened[0].ends_with("/pic.png")) << opened[0];
  EXPECT_EQ(open_link_work("notes.txt", cwd, false, host).error(),
            "Open it in the editor: files of a host only open here as text.");
  EXPECT_EQ(open_link_work("dir", cwd, false, host).error(), "Not found: dir");
  EXPECT_EQ(open_link_work("gone.png:1:2", cwd, false, host).error(), "Not found: gone.png");
  reset_desktop_launcher();
}

// ---- folders on a host

TEST(HostFolderListing, ListsChildFoldersWithGitMarks) {
  TempHome h;
  for (const char* d : {"src/app/.git", "src/app/b/.git", "src/app/A", "src/app/.hidden", "src/app/node.app", "src/c-target"})
    fs::create_directories(h.path(d));
  h.write("src/app/file.txt", "x");
  fs::create_directory_symlink(h.path("src/c-target"), h.path("src/app/c"));
  LocalTransport t(h.home());
  auto listing = list_folder("~/src/app", kHost);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->to_json(),
            Json::parse(R"({"path":")" + h.path("src/app") + R"(","parent":")" + h.path("src") +
                        R"(","git":true,"dirs":[{"name":"A","git":false},{"name":"b","git":true},{"name":"c","git":false}]})"));
  auto src = list_folder(h.path("src"), kHost);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->parent.has_value());
  EXPECT_EQ(list_folder("~/src/app/file.txt", kHost).error(), "not a folder");
  EXPECT_EQ(list_folder("/etc", kHost).error(), "not a folder");
}

TEST(HostFolderListing, ParentAtTheRootAndWithoutAHome) {
  EXPECT_EQ(host_parent_folder("/", std::nullopt), std::nullopt);
  EXPECT_EQ(host_parent_folder("/home/u/src", std::nullopt), "/home/u");
  EXPECT_EQ(host_parent_folder("/home/u/src", "/home/u"), std::nullopt);
  EXPECT_EQ(host_parent_folder("/home/u/src/app", "/home/u"), "/home/u/src");
  EXPECT_EQ(host_parent_folder("/top", "/home/u"), "/");
}

// ---- the media check

TEST(MediaCheck, HereAndOnAHost) {
  TempHome h;
  h.write("src/s/shot.png", "png");
  h.write("src/s/notes.txt", "text");
  h.write("src/elsewhere/out.png", "png");
  fs::create_symlink(h.path("src/elsewhere/notes.txt"), h.path("src/s/fake.png"));
  h.write("src/elsewhere/notes.txt", "text");
  fs::create_symlink(h.path("src/s/shot.png"), h.path("src/s/pic.png"));
  LocalTransport t(h.home());
  std::string folder = h.path("src/s") + "/";
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    SCOPED_TRACE(host.value_or("here"));
    auto shot = check_media_path(host, folder, "key", "shot.png", false);
    EXPECT_EQ(shot.kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(shot.path, h.path("src/s/shot.png"));
    EXPECT_EQ(shot.size, 3u);
    EXPECT_EQ(shot.mtime_ns % 1000000, 0u);
    EXPECT_GT(shot.mtime_ns, 0u);

    EXPECT_EQ(check_media_path(host, folder, "key", "notes.txt", false).refusal, kNotMedia);
    EXPECT_EQ(check_media_path(host, folder, "key", "notes.txt", true).kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(check_media_path(host, folder, "key", "fake.png", false).refusal, kNotSessionMedia);
    auto pic = check_media_path(host, folder, "key", "pic.png", false);
    EXPECT_EQ(pic.kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(pic.path, h.path("src/s/shot.png"));
    EXPECT_EQ(check_media_path(host, folder, "key", "gone.png", false).kind, MediaCheck::Kind::NotFound);
    EXPECT_EQ(check_media_path(host, folder, "key", h.path("src/elsewhere/out.png"), false).refusal, kNotSessionMedia);
    // A session in "/" gets nothing by the folder rule.
    EXPECT_EQ(check_media_path(host, "/", "key", h.path("src/s/shot.png"), false).refusal, kNotSessionMedia);
  }
  allow_media_path("key", h.path("src/elsewhere/out.png"));
  EXPECT_EQ(check_media_path(kHost, "/", "key", h.path("src/elsewhere/out.png"), false).kind,
            MediaCheck::Kind::Allowed);
  EXPECT_EQ(check_media_path(kHost, "/", "", h.path("src/elsewhere/out.png"), false).kind,
            MediaCheck::Kind::Refused);

  // Not an image: refused before the host is asked.
  t.fail_starts();
  EXPECT_EQ(check_media_path("unreached-host", folder, "key", "shot.txt", false).refusal, kNotMedia);
  EXPECT_EQ(t.starts(), 1);
}

}  // namespace
}  // namespace ondrel
