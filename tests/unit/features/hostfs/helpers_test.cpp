// The host-aware helpers, on this computer and on a host served by a local
// python3 child standing in for ssh.
#include "features/hostfs/helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "features/hostfs/bus_list_items.hpp"
#include "support/deep_json.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::testing;

// ---- stat, list, remove, git

TEST(HostfsHelpers, StatHereAndOnAHost) {
  // The child that plays the host serves the same home folder, so both lookups meet the very same
  // files and their records can be compared whole.
  TempHome h;
  h.write("src/a.txt", "hello");
  LocalTransport t(h.home());
  auto here = stat_paths(t.files(), std::nullopt, {h.path("src/a.txt"), h.path("src/none")});
  auto there = stat_paths(t.files(), kHost, {h.path("src/a.txt"), h.path("src/none")});
  ASSERT_EQ(here.size(), 2u);
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(here[0], there[0]);
  // A path that does not exist is no error: it keeps its place in the answer, and the test below
  // shows that its record is a default one.
  EXPECT_FALSE(there[1].exists);
  EXPECT_EQ(here[0].real, h.path("src/a.txt"));
  EXPECT_EQ(here[0].size, 5u);
  EXPECT_EQ(here[0].mode, 0644u);
  EXPECT_TRUE(here[0].file);
  EXPECT_EQ(here[1], StatRecord{});

  // From here no new service can start. The calls name a host not used so far, because the service
  // of kHost is already running and would still answer.
  t.fail_starts();
  // A host that can't be reached still gives one default record per path, here three, so a caller
  // may go on pairing paths and records by position.
  auto gone = stat_paths(t.files(), "other-host", {"~/src/a", "~/src/b", "~/src/c"});
  EXPECT_EQ(gone, std::vector<StatRecord>(3));
  EXPECT_EQ(stat_path(t.files(), "other-host", "~/src/a"), StatRecord{});
}

// A member of the wrong type is read as if it were absent: the number 5 for `real` gives "", and
// "9", -1 and 1.5 give 0. The members that fit are kept, as `exists` is here.
TEST(HostfsHelpers, ServiceMembersOfOtherTypesReadAsZero) {
  StatRecord s = stat_record_from_json(
      Json{{"real", 5}, {"size", "9"}, {"exists", true}, {"dir", 1}, {"mode", -1}, {"mtime_ms", 1.5}});
  EXPECT_EQ(s, (StatRecord{"", 0, 0, 0, true, false, false}));
  // The text "yes" does not count as true, while the name and the size beside it are still taken
  // over.
  DirEntry e = dir_entry_from_json(Json{{"name", "n"}, {"size", 3}, {"link", "yes"}});
  EXPECT_EQ(e.name, "n");
  EXPECT_EQ(e.size, 3u);
  EXPECT_FALSE(e.link);
}

// For a link, `dir` tells about the target while the size and the time are those of the link
// itself. Both sides must agree on this mix, so one loop checks them.
TEST(HostfsHelpers, ListMarksLinksWithTheirOwnSizeAndTime) {
  TempHome h;
  fs::create_directories(h.path("src/p/real-dir"));
  h.write("src/p/f.txt", "abc");
  fs::create_directory_symlink(h.path("src/p/real-dir"), h.path("src/p/dir-link"));
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    auto entries = hostfs_list_dir(t.files(), host, h.path("src/p"));
    ASSERT_TRUE(entries) << entries.error();
    // The listing is keyed by name because its order is no part of what is tested. Three names
    // also show that "." and ".." are left out.
    std::map<std::string, DirEntry> by_name;
    for (const auto& e : *entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 3u);
    const DirEntry& link = by_name["dir-link"];
    EXPECT_TRUE(link.link);
    EXPECT_TRUE(link.dir);
    // The size of a symbolic link is the length of the path it holds, not the size of the folder
    // behind it.
    EXPECT_EQ(link.size, h.path("src/p/real-dir").size());
    // This has to be lstat: stat would follow the link and give the time of the target folder.
    struct stat own{};
    ::lstat(h.path("src/p/dir-link").c_str(), &own);
    // Nanoseconds are cut, not rounded, to whole milliseconds: 5 s and 1999999 ns become 5001.
    EXPECT_EQ(link.mtime_ms, static_cast<uint64_t>(own.st_mtim.tv_sec) * 1000 + own.st_mtim.tv_nsec / 1000000);
    EXPECT_TRUE(by_name["f.txt"].file);
    EXPECT_FALSE(by_name["f.txt"].link);
  }
  // Here the sentence is the system's own text, on a host it is the service's short word. The code
  // is the same for both, so callers should branch on the code.
  EXPECT_EQ(hostfs_list_dir(t.files(), std::nullopt, h.path("src/none")).error(),
            Failure(ErrorCode::missing, "No such file or directory"));
  EXPECT_EQ(hostfs_list_dir(t.files(), kHost, h.path("src/none")).error(), Failure(ErrorCode::missing, "missing"));
}

TEST(HostfsHelpers, GitHereAndOnAHost) {
  TempHome h;
  fs::create_directories(h.path("src/r"));
  // The name and address are given on the command line so that the commit works where git has no
  // identity set up. An empty commit is enough for one log line.
  auto init = process::run(process::Command::shell(
      "cd " + process::shell_quote(h.path("src/r")) +
      " && git init -q -b main . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m first"));
  ASSERT_TRUE(init && init->success());
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    auto log = host_git(t.files(), host, h.path("src/r"), {"log", "--format=%s"});
    ASSERT_TRUE(log) << log.error();
    // Standard output comes back untouched with its final newline, whereas standard error has it
    // trimmed, as the last check in the loop shows.
    EXPECT_EQ(log->out, "first\n");
    EXPECT_EQ(log->code, 0);
    // A git run that fails is still a result, with its exit code and its text. The error side is
    // left for calls that could not be made, such as the refused push below.
    auto bad = host_git(t.files(), host, h.path("src/r"), {"show", "nope"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->code, 128);
    EXPECT_TRUE(bad->err.starts_with("fatal:")) << bad->err;
    EXPECT_FALSE(bad->err.ends_with("\n"));
  }
  // The refusal names the subcommand, and the repository has no remote, so the sentence can't come
  // from git itself.
  EXPECT_EQ(host_git(t.files(), kHost, h.path("src/r"), {"push"}).error().sentence, "git push is not offered");
}

TEST(HostfsHelpers, WhichRequestsMayUseTheAnswerCache) {
  // A request with input may not use the cache, whatever its subcommand: "log" is refused with
  // input and allowed without it.
  EXPECT_FALSE(git_may_use_cache({"add", "-A"}, true));
  EXPECT_FALSE(git_may_use_cache({"log"}, true));
  EXPECT_TRUE(git_may_use_cache({"log"}, false));
  // These three write to the repository's index or object store, so a kept answer would hide that
  // the write never took place.
  for (const char* write : {"add", "hash-object", "write-tree"}) EXPECT_FALSE(git_may_use_cache({write}, false));

  // The rows mix reads with writes and incomplete commands. One leading "cloud" may stand before a
  // read, so "cloud status" is cached, but "cloud" alone and a doubled "cloud" are not. The second
  // row repeats the first with input added, which alone turns the answer to false.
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
  // The service is built without a transport. That is enough, since each call below is refused for
  // its missing host before a connection is needed.
  HostFileService host_files;
  EXPECT_EQ(host_ondrel_cli(host_files, std::nullopt, "/", {"status"}, "").error().sentence,
            "local Ondrel is called by its own module");
  EXPECT_EQ(host_ondrel_cli_with_env(host_files, std::nullopt, "/", {"bus"}, {}).error().sentence,
            "local Ondrel is called by its own module");
  EXPECT_EQ(host_forge_call(host_files, std::nullopt, "/", {"gh"}).error().sentence,
            "local forge calls run in pipelines");
  EXPECT_EQ(host_bus_lists(host_files, std::nullopt, {"/"}, 5).error().sentence, "local bus reads run in bus");
}

TEST(HostfsHelpers, ForgeRunsTheServiceStopped) {
  // The timeout flag decides before the exit code does: this reply also holds -9, yet it becomes
  // an error that names the tool.
  auto late = forge_result_from_reply(HostfsReply{Json{{"ok", true}, {"code", -9}, {"timeout", true}}, ""}, "glab");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sentence, "glab did not answer in time");
  // Without that flag a tool ended by a signal is still a result. Its negative code, -15 here, is
  // folded into -1 and its standard error is kept.
  auto killed = forge_result_from_reply(HostfsReply{Json{{"ok", true}, {"code", -15}, {"stderr", "x"}}, ""}, "gh");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);
  EXPECT_EQ(killed->err, "x");
}

// The service stops the tool at 16 MiB of output: what came before is no
// answer, on both readers, even from a tool that exits well.
TEST(HostfsHelpers, CutOutputOfTheToolIsAFailure) {
  TempHome h;
  // 16 MiB are 16777216 bytes, so the script writes 84 bytes too many and then exits with 0.
  // Success can't be read from the exit code alone.
  h.write(".local/bin/ondrel", "#!/bin/sh\nhead -c 16777300 /dev/zero\nexit 0\n");
  // The script is written as a plain file; without the execute bit it could not be started as the
  // tool.
  fs::permissions(h.path(".local/bin/ondrel"), fs::perms::owner_all);
  LocalTransport t(h.home());
  // The cut shows up inside a result, not as an error of the call. Each reader tells it in its own
  // way: this one by a code other than 0, the next by `ok`, and the text reader through
  // cli_run_cut_short.
  auto plain = host_ondrel_cli(t.files(), kHost, h.path("src"), {"cloud", "status"}, "");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->code, 0);
  EXPECT_EQ(plain->err, "Ondrel wrote more than 16 MiB");
  auto text = host_ondrel_cli_with_env(t.files(), kHost, h.path("src"), {"cloud", "status"}, {});
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->ok);
  EXPECT_EQ(text->err, "Ondrel wrote more than 16 MiB");
  auto cached = host_ondrel_cli_text(t.files(), kHost, h.path("src"), {"cloud", "tasks", "list", "--json"});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cli_run_cut_short(*cached), "Ondrel wrote more than 16 MiB");
}

// The text reader's reads are answered from the answer cache while the host
// is offline; the runner with an environment never is.
TEST(HostfsHelpers, TextReadsOfTheToolOutliveTheLink) {
  TempHome h;
  h.write(".local/bin/ondrel", "#!/bin/sh\necho '{\"tasks\":[]}'\n");
  fs::permissions(h.path(".local/bin/ondrel"), fs::perms::owner_all);
  LocalTransport t(h.home());
  const std::vector<std::string> list = {"cloud", "tasks", "list", "--json"};
  // This first read has to happen while the host answers, because it puts the text into the cache
  // that the offline read below relies on.
  auto first = host_ondrel_cli_text(t.files(), kHost, h.path("src"), list);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(cli_run_cut_short(*first), std::nullopt);
  // The runner with an environment works while the link is up, so its failure at the end can only
  // come from the lost link.
  ASSERT_TRUE(host_ondrel_cli_with_env(t.files(), kHost, h.path("src"), list, {}));
  // The order matters: the pid is asked for while the service still answers, and starts are made
  // to fail before the kill, so that no new service can take its place.
  int pid = service_pid(t.files(), kHost);
  t.fail_starts();
  kill_service(t.files(), kHost, pid);
  auto kept = host_ondrel_cli_text(t.files(), kHost, h.path("src"), list);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->out, "{\"tasks\":[]}\n");
  EXPECT_FALSE(host_ondrel_cli_with_env(t.files(), kHost, h.path("src"), list, {}));
}

TEST(HostfsHelpers, BusListReplies) {
  // Answers are matched to roots by position, so a body with one answer for two roots is refused
  // as a whole.
  EXPECT_EQ(bus_lists_from_body(R"([{"root":"/x","same":true}])", 2).error().sentence,
            "bus_lists: one answer per root expected");
  EXPECT_TRUE(bus_lists_from_body("{}", 1).error().sentence.starts_with("bus_lists: invalid type: map"));
  EXPECT_TRUE(bus_lists_from_body("[", 1).error().sentence.starts_with("bus_lists: "));
  // Nesting beyond the JSON reader's limit must end in an ordinary error under the same prefix,
  // not in an exhausted stack.
  EXPECT_EQ(
      bus_lists_from_body("[{\"doc\":" + testing::nested_objects(testing::kHostileDepth) + "}]", 1).error().sentence,
      "bus_lists: " + std::string(json::kTooDeep));
  auto items = bus_lists_from_body(
      R"([{"root":"/x","same":true},{"err":" bad\u0007 thing \n"},{"doc":{"kind":"bus.list","messages":[1]}},{"doc":[]},7])",
      5);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  // An answer marked `same` becomes an empty list, so the messages of a folder reached by two
  // names are not shown twice.
  EXPECT_EQ((*items)[0].value(), (Json{{"kind", "bus.list"}, {"messages", Json::array()}}));
  EXPECT_EQ((*items)[1].error(), "bad thing");
  EXPECT_EQ((*items)[2].value()["messages"].size(), 1u);
  // Neither an array in place of the document nor the bare number 7 can be read, and both get the
  // same general sentence.
  EXPECT_EQ((*items)[3].error(), "Ondrel on the host gave no answer.");
  EXPECT_EQ((*items)[4].error(), "Ondrel on the host gave no answer.");
  // Text from outside is cut at 240 bytes.
  EXPECT_EQ(clean_outside_text(std::string(300, 'x')).size(), 240u);
  // The two-byte character starts at byte 250, past the cut, so nothing of it may remain.
  EXPECT_EQ(clean_outside_text(std::string(250, 'x') + "\xc3\xa9"), std::string(240, 'x'));
}

TEST(HostfsHelpers, RemoveHereAndOnAHost) {
  TempHome h;
  h.write("src/a", "a");
  h.write("src/b", "b");
  fs::create_directories(h.path("src/d"));
  LocalTransport t(h.home());
  EXPECT_TRUE(remove_path_at(t.files(), std::nullopt, h.path("src/a")));
  EXPECT_FALSE(fs::exists(h.path("src/a")));
  // Removal is for files: a folder is refused on both sides, here in the system's words and on the
  // host in the service's.
  EXPECT_EQ(remove_path_at(t.files(), std::nullopt, h.path("src/d")).error().sentence, "Is a directory");
  // This read is needed to fill the cache; otherwise the empty cache after the removal would prove
  // nothing.
  ASSERT_TRUE(read_file_capped(t.files(), kHost, h.path("src/b"), 10));
  EXPECT_GT(host_read_cache_size(t.files()), 0u);
  EXPECT_TRUE(remove_path_at(t.files(), kHost, h.path("src/b")));
  // Removing a file on a host also drops its cached bytes, so a later read can't bring the removed
  // content back.
  EXPECT_EQ(host_read_cache_size(t.files()), 0u);
  EXPECT_EQ(remove_path_at(t.files(), kHost, h.path("src/b")).error().sentence, "missing");
  EXPECT_EQ(remove_path_at(t.files(), kHost, h.path("src/d")).error().sentence, "a folder");
}

// ---- reads and the read cache

TEST(HostfsHelpers, ReadsHereAndOnAHost) {
  TempHome h;
  // The content is 20 bytes long, twice the cap of 10 used below.
  h.write("src/twenty", "0123456789abcdefghij");
  LocalTransport t(h.home());
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    // This reader reports an oversized file as a value with its stat, so a caller can still show
    // the size. read_file_capped turns the same case into an error.
    auto big = read_file_with_cache(t.files(), host, h.path("src/twenty"), 10);
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->too_large);
    EXPECT_EQ(big->stat.size, 20u);
    EXPECT_EQ(read_file_capped(t.files(), host, h.path("src/twenty"), 10).error(),
              Failure(ErrorCode::too_large, "too large"));
    // Without a cap the whole file comes back. The result holds a pointer to the bytes, hence the
    // extra dereference.
    EXPECT_EQ(*read_file_capped(t.files(), host, h.path("src/twenty"), kNoCap).value(), "0123456789abcdefghij");
    EXPECT_EQ(read_file_capped(t.files(), host, h.path("src"), 10).error(),
              Failure(ErrorCode::not_a_file, "not a file"));
    EXPECT_EQ(read_file_capped(t.files(), host, h.path("src/none"), 10).error(),
              Failure(ErrorCode::missing, "missing"));
  }
}

TEST(HostfsHelpers, HostReadCacheFollowsTheFile) {
  TempHome h;
  std::string file = h.path("src/f.txt");
  h.write("src/f.txt", "one");
  // A fixed time in seconds makes the stat predictable: 1000000 s are read back below as
  // 1000000000 ms.
  set_mtime(file, 1000000);
  LocalTransport t(h.home());
  auto first = read_file_with_cache(t.files(), kHost, file, 100);
  ASSERT_TRUE(first) << first.error();
  auto second = read_file_with_cache(t.files(), kHost, file, 100);
  ASSERT_TRUE(second);
  // Comparing the pointers, not the text, proves that the second read was served from the cache.
  EXPECT_EQ(second->bytes, first->bytes);  // the very same shared bytes
  EXPECT_EQ(second->stat.real, file);
  EXPECT_EQ(second->stat.mtime_ms, 1000000000u);

  // The new content has another length, 4 bytes in place of 3, and a new time, so the cached copy
  // no longer fits the file.
  h.write("src/f.txt", "two!");
  auto changed = read_file_with_cache(t.files(), kHost, file, 100);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed->bytes, "two!");
  // The cache size counts bytes. The new copy replaces the old one: 4 remain, not 3 + 4 = 7.
  EXPECT_EQ(host_read_cache_size(t.files()), 4u);

  // Offline: the cached copy stands in; an uncached file fails.
  int pid = service_pid(t.files(), kHost);
  // Starts must fail before the running service is killed, or the next read could simply start
  // another one.
  t.fail_starts();
  kill_service(t.files(), kHost, pid);
  auto offline = read_file_with_cache(t.files(), kHost, file, 100);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(*offline->bytes, "two!");
  // The stat of an offline answer is rebuilt from what the cache holds. The mode is not among
  // that, so it reads 0.
  EXPECT_EQ(offline->stat, (StatRecord{file, 4, changed->stat.mtime_ms, 0, true, false, true}));
  {
    FreshHostCalls fresh;  // a caller that keeps nothing is told the host is offline
    EXPECT_EQ(read_file_with_cache(t.files(), kHost, file, 100).error().code, ErrorCode::not_connected);
  }
  // Nothing was ever cached for this path, so even an ordinary caller gets the connection error.
  EXPECT_EQ(read_file_with_cache(t.files(), kHost, h.path("src/other"), 100).error().code, ErrorCode::not_connected);
}

TEST(HostfsHelpers, HostReadOfARemovedFileDropsTheCopy) {
  TempHome h;
  h.write("src/f.txt", "one");
  LocalTransport t(h.home());
  ASSERT_TRUE(read_file_with_cache(t.files(), kHost, h.path("src/f.txt"), 100));
  // The three bytes of "one" are in the cache, which gives the later zero its meaning.
  EXPECT_EQ(host_read_cache_size(t.files()), 3u);
  fs::remove(h.path("src/f.txt"));
  // The host answered that the file is gone. Unlike a lost connection, that must not be covered by
  // the old copy.
  EXPECT_EQ(read_file_with_cache(t.files(), kHost, h.path("src/f.txt"), 100).error().sentence, "missing");
  EXPECT_EQ(host_read_cache_size(t.files()), 0u);
}

}  // namespace
}  // namespace ondrel
