// The host file service itself, run with python3 over plain pipes exactly as
// a host runs it: framing, the jail, every operation and its refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "features/hostfs/helper_text.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ServicePipe;
using testing::TempHome;

std::string helper_err_of(const ServicePipe::Reply& r) { return r.head.value("err", std::string("<none>")); }

// The service's source is parsed, not run. `feature_version=(3, 8)` makes the parser of a newer
// Python turn down later syntax, so the check does not need an old interpreter. It says nothing
// about library functions that came later. The source goes in through standard input, so it needs
// no shell quoting and no file.
TEST(HostfsService, ParsesUnderPython38Grammar) {
  auto run = process::run(process::Command::argv("python3",
                                                 {"-c",
                                                  "import ast,sys\n"
                                                  "ast.parse(sys.stdin.buffer.read().decode('utf-8'), 'hostfs_helper',"
                                                  " feature_version=(3, 8))"}),
                          {.input = std::string(hostfs_helper_text())});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->err;
}

// The whole program given to `-c` stands between one pair of single quotes, so a third one would
// end the shell word early; hence the count of two. The number is how many bytes the line reads
// from standard input as source, here 1234, and what follows on the same input is requests. Too
// large a count would swallow the first request, and too small a one would cut the source off.
TEST(HostfsService, BootstrapLineHoldsNoSingleQuoteInside) {
  std::string line = hostfs_bootstrap_line(1234);
  EXPECT_EQ(line,
            "python3 -I -u -c 'import sys;exec(compile(sys.stdin.buffer.read(1234),\"hostfs_helper\",\"exec\"))'");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 2);
}

// Requests and replies are lines of JSON, and `len` gives the size of a body that follows the
// line. The test sends raw lines as well as using `call`, because `call` would not send a broken
// one.
TEST(HostfsService, FramingAndHeaders) {
  TempHome h;
  ServicePipe s(h.home());
  auto hello = s.call(Json{{"op", "hello"}});
  EXPECT_EQ(hello.head["home"], h.home());
  EXPECT_EQ(hello.head["version"], 1);
  // Later tests use this number to read the service's /proc entry and to send it signals, so it
  // has to be the process id of the service itself.
  EXPECT_TRUE(hello.head["pid"].is_number_unsigned());

  // No `len`, then `len` 0, then a line that is not JSON: each next line is
  // the next header, and the bad line gets no reply.
  s.send("{\"op\":\"hello\",\"id\":1}\n");
  // The four lines are sent before any reply is read. One of them is not JSON and gets no answer,
  // which is why three replies are collected below.
  s.send("{\"op\":\"nope\",\"id\":2,\"len\":0}\n");
  s.send("this is not json\n");
  s.send("{\"op\":\"stat\",\"paths\":[],\"id\":3}\n");
  // Replies are filed by id, because the service may answer in another order than it was asked.
  std::map<uint64_t, ServicePipe::Reply> got;
  for (int i = 0; i < 3; ++i) {
    auto r = s.next();
    ASSERT_TRUE(r);
    got[r->head["id"].get<uint64_t>()] = *r;
  }
  ASSERT_EQ(got.size(), 3u);
  // The whole line is compared, so the order of the members and the closing `"len":0` count too.
  // For `stat` on the next line, the operation's own `items` stands before `id` and `ok`.
  EXPECT_EQ(got[2].line, "{\"id\":2,\"ok\":false,\"refused\":true,\"err\":\"unknown op\",\"len\":0}");
  EXPECT_EQ(got[3].line, "{\"items\":[],\"id\":3,\"ok\":true,\"len\":0}");

  // A request without an id is answered with a null id.
  s.send("{\"op\":\"nope\"}\n");
  auto r = s.next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->head["id"].is_null());
}

// The jail is tried through `stat`, which gives every path an answer of its own, so many paths fit
// in one request. Some of the files made here lie outside the jail on purpose: they exist, and the
// answer must still say `exists` false.
TEST(HostfsService, JailOfStat) {
  TempHome h;
  h.write("src/app/a.txt", "hello");
  h.write(".claude/projects/p/t.jsonl", "{}");
  h.write("riduzarador-ivuvur/state/needs-you.json", "[]");
  h.write("riduzarador-ivuvur/state/other.json", "[]");
  h.write(".ondrel/agents/diaries/p/a.json", "{}");
  fs::create_symlink("/etc", h.path("src/etc-link"));
  ServicePipe s(h.home());
  // With the leading slash this is 4097 bytes long.
  std::string long_path = "/" + std::string(4096, 'a');
  // A refused path and a missing one both have `exists` false, and only `refused` tells them
  // apart. Paths are judged after they are resolved: `~/src/../.ssh` is refused as .ssh, and the
  // link to /etc as /etc/passwd. `~/srcx` begins with the same letters as ~/src but lies beside
  // it. In `~src/app/a.txt` the tilde is simply replaced by the home path, which gives a name next
  // to the home folder. The string with a zero byte needs its length spelled out, or it would end
  // at "/a".
  struct Case {
    std::string path;
    bool exists;
    std::string refused;  // empty: not refused
  } cases[] = {
      {"~/src/app/a.txt", true, ""},
      {h.path("src/app/../app/a.txt"), true, ""},
      {"~/src/app/none", false, ""},
      {"~/src", true, ""},
      {"~/.claude/projects/p/t.jsonl", true, ""},
      {"~/riduzarador-ivuvur/state/needs-you.json", true, ""},
      {"~/riduzarador-ivuvur/state/other.json", false,
       "outside the jail: " + h.path("riduzarador-ivuvur/state/other.json")},
      {"~/srcx", false, "outside the jail: " + h.path("srcx")},
      {"~/.ondrel/agents/diaries/p/a.json", false, "outside the jail: " + h.path(".ondrel/agents/diaries/p/a.json")},
      {"~/src/../.ssh", false, "outside the jail: " + h.path(".ssh")},
      {"~/src/etc-link/passwd", false, "outside the jail: /etc/passwd"},
      {"src/app/a.txt", false, "not an absolute path"},
      {"~src/app/a.txt", false, "outside the jail: " + h.home() + "src/app/a.txt"},
      {"", false, "invalid path"},
      {std::string("/a\0b", 4), false, "invalid path"},
      {long_path, false, "invalid path"},
  };
  Json paths = Json::array();
  for (const auto& c : cases) paths.push_back(c.path);
  // A number among the paths must spoil its own item only. The answer still has an item for it, 17
  // in all for the 16 rows and this one.
  paths.push_back(7);
  auto r = s.call(Json{{"op", "stat"}, {"paths", paths}});
  // The loop below indexes the items by row, so a wrong count has to end the test here.
  ASSERT_EQ(r.head["items"].size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& item = r.head["items"][i];
    SCOPED_TRACE(cases[i].path.substr(0, 60));
    // The item repeats the path as it was sent, with its tilde or `..`, so the caller can match
    // answers to questions. The resolved path is given separately in `real`.
    EXPECT_EQ(item["path"], cases[i].path);
    EXPECT_EQ(item["exists"], cases[i].exists);
    if (cases[i].refused.empty()) EXPECT_FALSE(item.contains("refused"));
    else EXPECT_EQ(item.value("refused", ""), cases[i].refused);
  }
  EXPECT_EQ(r.head["items"][std::size(cases)]["refused"], "invalid path");
  // The first row is an ordinary file holding "hello", hence the size of 5. `mode` holds the
  // permission bits without the file type; in JSON, octal 0644 travels as the decimal number 420.
  const Json& file = r.head["items"][0];
  EXPECT_EQ(file["real"], h.path("src/app/a.txt"));
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["file"], true);
  EXPECT_EQ(file["dir"], false);
  EXPECT_EQ(file["mode"], 0644);
  // A missing path inside the jail still gets its resolved name, but no `dir` member. A reader
  // must look at `exists` before asking what kind of thing it is.
  EXPECT_EQ(r.head["items"][2]["real"], h.path("src/app/none"));
  EXPECT_FALSE(r.head["items"][2].contains("dir"));
}

// Of 5003 paths the last three get no item, and the request is not refused for them. A caller with
// more than 5000 paths has to compare the number of items with what it sent.
TEST(HostfsService, StatAnswersTheFirst5000Paths) {
  TempHome h;
  ServicePipe s(h.home());
  Json paths = Json::array();
  for (int i = 0; i < 5003; ++i) paths.push_back("~/src/f" + std::to_string(i));
  auto r = s.call(Json{{"op", "stat"}, {"paths", paths}});
  EXPECT_EQ(r.head["items"].size(), 5000u);
}

// The file of 20 bytes is read whole, in part and from an offset, so every expected body and `off`
// can be worked out from its length.
TEST(HostfsService, Read) {
  TempHome h;
  h.write("src/a/twenty.txt", "0123456789abcdefghij");
  h.write("src/a/empty.txt", "");
  h.write("outside.txt", "secret");
  // The link lies in the jail and its target does not, which makes it differ from the plain files
  // only once the path is resolved.
  fs::create_symlink(h.path("outside.txt"), h.path("src/a/link.txt"));
  ServicePipe s(h.home());

  auto whole = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}});
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.head["off"], 0);
  EXPECT_EQ(whole.head["size"], 20);
  EXPECT_EQ(whole.head["real"], h.path("src/a/twenty.txt"));

  // A file larger than `max` is not cut silently: with 20 bytes and a `max` of 10 the answer is
  // `too_large` without a body. Cutting has to be asked for, with `partial` for the first 10 bytes
  // or `tail` for the last 10, which start at offset 20 - 10 = 10.
  auto big = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}});
  EXPECT_EQ(big.head.value("too_large", false), true);
  EXPECT_EQ(big.head["len"], 0);
  auto part = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}, {"partial", true}});
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.head["off"], 0);
  auto tail = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}, {"tail", true}});
  EXPECT_EQ(tail.body, "abcdefghij");
  EXPECT_EQ(tail.head["off"], 10);
  // From offset 15 five bytes are left, which is within `max`, so they come without `partial`.
  auto from = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"off", 15}, {"max", 10}});
  EXPECT_EQ(from.body, "fghij");

  // The caller names the size and time it already knows. When both still hold, the answer is
  // `unchanged` and the content is not sent again. In the next request the size is 21 instead of
  // 20, and that difference alone brings back all 20 bytes although the time agrees.
  auto same = s.call(
      Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"if_size", 20}, {"if_mtime", whole.head["mtime_ms"]}});
  EXPECT_EQ(same.head.value("unchanged", false), true);
  EXPECT_EQ(same.head["len"], 0);
  auto other = s.call(
      Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"if_size", 21}, {"if_mtime", whole.head["mtime_ms"]}});
  EXPECT_EQ(other.body.size(), 20u);

  // An empty file is answered with `ok` and `len` 0. A large or unchanged file has `len` 0 as
  // well, so a reader must look at `too_large` and `unchanged` before taking the content to be
  // empty.
  auto empty = s.call(Json{{"op", "read"}, {"path", "~/src/a/empty.txt"}});
  EXPECT_EQ(empty.head["ok"], true);
  EXPECT_EQ(empty.head["len"], 0);

  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "read"}, {"path", "~/src/a/link.txt"}})),
            "outside the jail: " + h.path("outside.txt"));
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "read"}, {"path", "~/src/a"}})), "not a file");
  auto gone = s.call(Json{{"op", "read"}, {"path", "~/src/a/gone.txt"}});
  // A missing file is marked `missing` and not `refused`, so a caller can tell a file that is not
  // there from one it may not read without looking at the text.
  EXPECT_EQ(gone.line,
            "{\"id\":" + gone.head["id"].dump() + ",\"ok\":false,\"missing\":true,\"err\":\"missing\",\"len\":0}");
}

// The folder holds one entry of every kind the listing has to tell apart: a file, a folder, a link
// to a folder, a link to nothing and a name that is not UTF-8.
TEST(HostfsService, List) {
  TempHome h;
  h.write("src/p/file.txt", "abc");
  fs::create_directories(h.path("src/p/sub"));
  fs::create_directory_symlink(h.path("src/p/sub"), h.path("src/p/sub-link"));
  fs::create_symlink(h.path("src/p/nowhere"), h.path("src/p/dangling"));
  h.write("src/p/bad\xff.txt", "x");  // a name that is not UTF-8 travels with a replacement character
  ServicePipe s(h.home());
  auto r = s.call(Json{{"op", "list"}, {"path", "~/src/p"}});
  EXPECT_EQ(r.head["real"], h.path("src/p"));
  // The order in which a folder lists its entries is not fixed, so they are looked up by name.
  std::map<std::string, Json> by_name;
  for (const auto& e : r.head["entries"]) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(r.head["cut"], false);
  // The bytes ef bf bd are U+FFFD, the replacement character, in place of the single byte ff. The
  // name shown no longer equals the one on disk, so it cannot be used to ask for that file.
  EXPECT_TRUE(by_name.contains("bad\xef\xbf\xbd.txt"));
  EXPECT_EQ(by_name["file.txt"]["file"], true);
  EXPECT_EQ(by_name["file.txt"]["size"], 3);
  EXPECT_EQ(by_name["sub"]["dir"], true);
  // For a link to a folder both `dir` and `link` are true: the kind is the target's, and `link` is
  // set beside it.
  EXPECT_EQ(by_name["sub-link"]["dir"], true);
  EXPECT_EQ(by_name["sub-link"]["link"], true);
  // The size of a symbolic link is the length of the path it holds, which is why it can be worked
  // out from the target's name.
  EXPECT_EQ(by_name["sub-link"]["size"], h.path("src/p/sub").size());  // the link's own size
  EXPECT_EQ(by_name["dangling"]["link"], true);
  // With no target there is no kind to report, so `dir` and `file` are both false, yet the entry
  // is listed and not left out.
  EXPECT_EQ(by_name["dangling"]["dir"], false);
  EXPECT_EQ(by_name["dangling"]["file"], false);
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "list"}, {"path", "~/src/none"}})), "missing");
}

// Writing is tried for missing folders, links, permissions, names that name no file, and a folder
// that may be read but not written.
TEST(HostfsService, Write) {
  TempHome h;
  h.write("src/p/exec.sh", "#!/bin/sh\n");
  fs::permissions(h.path("src/p/exec.sh"), fs::perms(0750));
  h.write("src/p/target.txt", "target");
  fs::create_symlink(h.path("src/p/target.txt"), h.path("src/p/link.txt"));
  h.write(".claude/projects/x.txt", "x");
  ServicePipe s(h.home());

  // Without `mkdirs` a missing parent folder is an error, so a mistyped path does not create a
  // tree. The same request with `mkdirs` makes both `new` and `deep`.
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "write"}, {"path", "~/src/new/deep/f.txt"}}, "abc")), "missing");
  auto made = s.call(Json{{"op", "write"}, {"path", "~/src/new/deep/f.txt"}, {"mkdirs", true}}, "abc");
  EXPECT_EQ(made.head["ok"], true);
  EXPECT_EQ(made.head["real"], h.path("src/new/deep/f.txt"));
  EXPECT_EQ(made.head["size"], 3);
  EXPECT_EQ(h.read("src/new/deep/f.txt"), "abc");

  // A link of the name is replaced by a file; its target stays.
  s.call(Json{{"op", "write"}, {"path", "~/src/p/link.txt"}}, "new");
  EXPECT_FALSE(fs::is_symlink(h.path("src/p/link.txt")));
  EXPECT_EQ(h.read("src/p/link.txt"), "new");
  EXPECT_EQ(h.read("src/p/target.txt"), "target");

  // `mode_from` names a file whose permissions the new one takes over, here 0750, so a script
  // rewritten under another name can still be run.
  s.call(Json{{"op", "write"}, {"path", "~/src/p/copy.sh"}, {"mode_from", "~/src/p/exec.sh"}}, "#!/bin/sh\n");
  EXPECT_EQ(fs::status(h.path("src/p/copy.sh")).permissions(), fs::perms(0750));
  s.call(Json{{"op", "write"}, {"path", "~/src/p/plain.sh"}, {"mode_from", "/etc/passwd"}}, "x");
  // A `mode_from` outside the jail is passed over and does not fail the write. The line also shows
  // that the file was written: for a missing file `permissions()` has every bit set, the execute
  // bit among them.
  EXPECT_EQ(fs::status(h.path("src/p/plain.sh")).permissions() & fs::perms::owner_exec, fs::perms::none);

  // The last part of the path has to be a file's name; ".", ".." and nothing at all are turned
  // down before the jail is considered.
  for (const char* bad : {"~/src/p/.", "~/src/p/..", "~/src/p/"})
    EXPECT_EQ(helper_err_of(s.call(Json{{"op", "write"}, {"path", bad}}, "x")), "invalid path") << bad;
  // The folders are made before the name is looked at.
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "write"}, {"path", "~/src/made/dir/."}, {"mkdirs", true}}, "x")),
            "invalid path");
  // The request was refused, yet the folders it asked for are there. A caller must not take a
  // refusal to mean that nothing on disk has changed.
  EXPECT_TRUE(fs::is_directory(h.path("src/made/dir")));
  // This file could be seen by `stat` in the jail test, but writing is held to a narrower set of
  // folders. The refusal names the parent folder and not the file, since the folder is what is
  // judged for a write.
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "write"}, {"path", "~/.claude/projects/x.txt"}}, "x")),
            "outside the jail: " + h.path(".claude/projects"));
  EXPECT_EQ(h.read(".claude/projects/x.txt"), "x");
  // No name with the marker of a temporary file may be left in the folder, neither after the
  // writes that succeeded nor after those refused.
  for (const auto& e : fs::directory_iterator(h.path("src/p")))
    EXPECT_EQ(e.path().filename().string().find(".cloud-tmp-"), std::string::npos);
}

// Removing follows links before it acts, unlike `write`, which replaces the link itself. The
// layout has links to a file, to a folder and to a file beyond the jail, to show what happens to
// each target.
TEST(HostfsService, RemoveTakesTheResolvedPath) {
  TempHome h;
  h.write("src/p/f.txt", "f");
  h.write("src/p/target.txt", "t");
  h.write("outside.txt", "o");
  fs::create_symlink(h.path("src/p/target.txt"), h.path("src/p/link.txt"));
  fs::create_symlink(h.path("outside.txt"), h.path("src/p/out-link"));
  fs::create_directories(h.path("src/p/dir"));
  fs::create_directory_symlink(h.path("src/p/dir"), h.path("src/p/dir-link"));
  ServicePipe s(h.home());

  EXPECT_EQ(s.call(Json{{"op", "remove"}, {"path", "~/src/p/f.txt"}}).head["ok"], true);
  EXPECT_FALSE(fs::exists(h.path("src/p/f.txt")));
  // For a link it is the link's target that goes; the link stays.
  EXPECT_EQ(s.call(Json{{"op", "remove"}, {"path", "~/src/p/link.txt"}}).head["ok"], true);
  EXPECT_FALSE(fs::exists(h.path("src/p/target.txt")));
  EXPECT_TRUE(fs::is_symlink(h.path("src/p/link.txt")));
  // The order matters: the first two rows expect "missing" because the requests above have already
  // removed f.txt and the target of link.txt.
  struct Case {
    std::string path;
    std::string err;
  } refused[] = {
      {"~/src/p/f.txt", "missing"},
      {"~/src/p/link.txt", "missing"},  // its target is gone
      {"~/src/p/dir", "a folder"},
      {"~/src/p/dir-link", "a folder"},
      {"~/src/p/out-link", "outside the jail: " + h.path("outside.txt")},
      {"~/outside.txt", "outside the jail: " + h.path("outside.txt")},
  };
  for (const auto& c : refused)
    EXPECT_EQ(helper_err_of(s.call(Json{{"op", "remove"}, {"path", c.path}})), c.err) << c.path;
  // The refused rows must have left things alone: the file outside keeps its content, and the
  // links that led to it and to the folder are still there.
  EXPECT_EQ(h.read("outside.txt"), "o");
  EXPECT_TRUE(fs::is_symlink(h.path("src/p/out-link")));
  EXPECT_TRUE(fs::is_symlink(h.path("src/p/dir-link")));
}

TEST(HostfsService, Copy) {
  TempHome h;
  // 3 << 20 is 3 MiB, so the comparison below covers far more than a few bytes read at once.
  std::string big(3 << 20, 'z');
  h.write("src/p/.git/index", big);
  h.write("src/p/old", "old");
  // An index copy must keep the index's time: git takes the files changed
  // in its last moments for clean when the copy looks newer.
  const auto index_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
  // Three hours back is far enough that a copy stamped with the present time could not match by
  // chance.
  fs::last_write_time(h.path("src/p/.git/index"), index_time);
  ServicePipe s(h.home());
  EXPECT_EQ(
      s.call(Json{{"op", "copy"}, {"from", "~/src/p/.git/index"}, {"to", "~/src/p/.git/index.cloud-1"}}).head["ok"],
      true);
  EXPECT_EQ(h.read("src/p/.git/index.cloud-1"), big);
  // The copy gets mode 0600, whatever the source had. Its time on the next line is compared for
  // equality, so the source's time has to be carried over with its fraction of a second.
  EXPECT_EQ(fs::status(h.path("src/p/.git/index.cloud-1")).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::last_write_time(h.path("src/p/.git/index.cloud-1")), index_time);
  // An existing target is overwritten without being asked twice, and all of its old content is
  // gone.
  s.call(Json{{"op", "copy"}, {"from", "~/src/p/.git/index"}, {"to", "~/src/p/old"}});
  EXPECT_EQ(h.read("src/p/old"), big);
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/none"}, {"to", "~/src/p/x"}})), "missing");
  // The target is judged by its parent folder, as with `write`, so for `~/x` the refusal names the
  // home folder.
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/old"}, {"to", "~/x"}})),
            "outside the jail: " + h.home());
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/old"}, {"to", "~/src/p/.."}})), "invalid path");
  // Copies are made under a temporary name as well, and none of those names may be left beside the
  // index.
  for (const auto& e : fs::directory_iterator(h.path("src/p/.git")))
    EXPECT_EQ(e.path().filename().string().find(".cloud-copy-"), std::string::npos);
}

// A freeze is a small JSON file in the state folder of the home. The test follows it from a home
// without that folder, through texts that are not a freeze, to a first freeze, a second one and
// its removal.
TEST(HostfsService, FreezeAndThaw) {
  TempHome h;
  ServicePipe s(h.home());
  std::string good = R"({"v":1,"source":"local","reason":"team stop","since":"2026-01-01T00:00:00Z"})";
  // Without the state folder nothing is frozen and the folder is not made for it. The answer says
  // `absent`, which a caller must tell from a freeze that took hold. The line is compared up to
  // the id, because `call` chooses that number.
  auto absent = s.call(Json{{"op", "freeze"}}, good);
  EXPECT_EQ(absent.line.substr(0, absent.line.find(",\"id\"")), "{\"frozen\":null,\"absent\":true");
  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);

  // The first text is a trap of Python's: there `True == 1` holds, so comparing the values alone
  // would take `"v":true` for version 1. The rest have a version in quotes, another source, an
  // empty reason, a list, a broken object, a reason of 4100 characters and 2000 nested brackets.
  // The state folder does not exist yet, so the text is checked before the answer `absent` is
  // given.
  for (const std::string& bad : std::vector<std::string>{
           R"({"v":true,"source":"local","reason":"r"})", R"({"v":"1","source":"local","reason":"r"})",
           R"({"v":1,"source":"cloud","reason":"r"})", R"({"v":1,"source":"local","reason":""})", std::string("[1]"),
           std::string("{"), R"({"v":1,"source":"local","reason":")" + std::string(4100, 'r') + "\"}",
           std::string(2000, '[') + std::string(2000, ']')})
    EXPECT_EQ(helper_err_of(s.call(Json{{"op", "freeze"}}, bad)), "not a freeze") << bad.substr(0, 50);

  // From here on the folder exists, and the same text that was answered with `absent` is now
  // stored.
  fs::create_directories(h.path(".local/state/ondrel-host"));
  auto first = s.call(Json{{"op", "freeze"}}, good);
  EXPECT_EQ(first.head["kept"], false);
  EXPECT_EQ(first.head["frozen"]["reason"], "team stop");
  // The file holds exactly the bytes that were sent; they are not written out anew from the parsed
  // JSON. Mode 0600 leaves it to its owner.
  EXPECT_EQ(h.read(".local/state/ondrel-host/freeze.json"), good);
  EXPECT_EQ(fs::status(h.path(".local/state/ondrel-host/freeze.json")).permissions(), fs::perms(0600));
  // The first freeze wins. The second request is answered with `kept` and the reason already in
  // force, "team stop", and the file does not change. The text without `since` is accepted, so
  // that member is not required.
  auto second = s.call(Json{{"op", "freeze"}}, R"({"v":1,"source":"local","reason":"later"})");
  EXPECT_EQ(second.head["kept"], true);
  EXPECT_EQ(second.head["frozen"]["reason"], "team stop");
  EXPECT_EQ(h.read(".local/state/ondrel-host/freeze.json"), good);

  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);
  EXPECT_FALSE(fs::exists(h.path(".local/state/ondrel-host/freeze.json")));
  // Thawing twice is no error, so a caller may repeat it without first asking whether there is a
  // freeze.
  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);
  // A folder in place of the file is the case where `thaw` refuses: it removes a file and does not
  // clear a tree.
  fs::create_directories(h.path(".local/state/ondrel-host/freeze.json"));
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "thaw"}})), "a folder");
}

// The state folder is a link into a second temporary home. The refusal names the link's target,
// which shows that the folder is resolved before it is compared with the home.
TEST(HostfsService, FreezeFolderOutsideHomeIsRefused) {
  TempHome h, elsewhere;
  fs::create_directories(elsewhere.path("state"));
  fs::create_directories(h.path(".local/state"));
  fs::create_directory_symlink(elsewhere.path("state"), h.path(".local/state/ondrel-host"));
  ServicePipe s(h.home());
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "freeze"}}, R"({"v":1,"source":"local","reason":"r"})")),
            "outside the jail: " + elsewhere.path("state"));
}

// Gives a test a repository in the jail with three commits, c1 to c3, which add f1 to f3 with the
// numbers 1 to 3 as content. gtest makes a new fixture object for every test, so each gets a home
// and a history of its own.
class HostfsGit : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.path("src/repo"));
    // The branch name, user and mail address are set here, so neither the branch nor the commits
    // depend on the settings of the computer the tests run on.
    auto run = process::run(
        process::Command::shell("cd " + process::shell_quote(h.path("src/repo")) +
                                " && git init -q -b main . && git config user.email t@t && git config user.name t"
                                " && for i in 1 2 3; do echo $i > f$i; git add f$i; git commit -qm c$i; done"));
    // A fatal failure in SetUp keeps gtest from running the test's body, so no test works on half
    // a repository. The message has two sources because a result that tests false has no standard
    // error to show.
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
  }
  TempHome h;
};

// Turn points are kept only for folders on this computer: the service has
// no operation for them, and a request for one touches nothing.
TEST_F(HostfsGit, TurnPointsAreNoOperationOfTheService) {
  // The request is complete, with a folder, a tree and a message, so that the refusal can only
  // come from the name of the operation.
  ServicePipe s(h.home());
  const std::string tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  auto r = s.call(Json{{"op", "turns"}, {"cwd", "~/src/repo"}, {"do", "commit"}, {"tree", tree}, {"message", "point"}});
  EXPECT_EQ(r.head["refused"], true);
  EXPECT_EQ(helper_err_of(r), "unknown op");
  // Git is asked directly here and not through the service. Empty output means that no ref was
  // made below refs/ondrel.
  EXPECT_EQ(process::run(process::Command::shell("git -C " + process::shell_quote(h.path("src/repo")) +
                                                 " for-each-ref refs/ondrel"))
                ->out,
            "");
}

// Requests are refused for their command, their options, their index or their folder, and every
// one must carry `refused`. That sets them apart from a git command that ran and failed.
TEST_F(HostfsGit, RefusalsOfArgumentsAndIndex) {
  ServicePipe s(h.home());
  struct Case {
    // A null `env` leaves the member out of the request. In the message for empty arguments two
    // spaces meet where the command's name would stand. An option such as `--output=x` is refused
    // even after `--`, where git would take it for a path. `add` and `write-tree` change an index
    // or the object store, so they need GIT_INDEX_FILE to name a temporary one: the real index
    // fails by its name, and /tmp/x.cloud-1 has a fitting name but the wrong folder.
    Json args;
    Json env;
    std::string err;
  } cases[] = {
      {Json::array({"push", "origin"}), nullptr, "git push is not offered"},
      {Json::array(), nullptr, "git  is not offered"},
      {Json::array({"log", "--output=/tmp/x"}), nullptr, "git option not offered"},
      {Json::array({"diff", "--ext-diff"}), nullptr, "git option not offered"},
      {Json::array({"status", "--exec-path"}), nullptr, "git option not offered"},
      {Json::array({"log", "--git-dir=/"}), nullptr, "git option not offered"},
      {Json::array({"rev-parse", "--git-dir"}), nullptr, "git option not offered"},
      {Json::array({"log", "--", "--output=x"}), nullptr, "git option not offered"},
      {Json::array({"config", "--get", "--work-tree=/", "a.b"}), nullptr, "git option not offered"},
      {Json::array({"config", "user.name", "x"}), nullptr, "git config only reads"},
      {Json::array({"config", "--unset", "user.name"}), nullptr, "git config only reads"},
      {Json::array({"config", "--global", "user.name", "x"}), nullptr, "git config only reads"},
      {Json::array({"config"}), nullptr, "git config only reads"},
      {Json::array({"add", "-A"}), nullptr, "git add only into the app's temporary index"},
      {Json::array({"write-tree"}), nullptr, "git write-tree only into the app's temporary index"},
      {Json::array({"add", "-A"}), Json{{"GIT_INDEX_FILE", "~/src/repo/.git/index"}}, "only the app's temporary index"},
      {Json::array({"add", "-A"}), Json{{"GIT_INDEX_FILE", "/tmp/x.cloud-1"}}, "outside the jail: /tmp"},
  };
  for (const auto& c : cases) {
    Json req = {{"op", "git"}, {"cwd", "~/src/repo"}, {"args", c.args}};
    if (!c.env.is_null()) req["env"] = c.env;
    auto r = s.call(req);
    EXPECT_EQ(r.head["refused"], true) << c.args.dump();
    EXPECT_EQ(helper_err_of(r), c.err) << c.args.dump();
  }
  // The command `log` is offered, so this refusal comes from the working folder alone.
  EXPECT_EQ(helper_err_of(s.call(Json{{"op", "git"}, {"cwd", "/tmp"}, {"args", {"log"}}})), "outside the jail: /tmp");
}

// Reads go through with git's own exit code, and the commands that write are given a temporary
// index. The second half of the test shows that the real one stays as it was.
TEST_F(HostfsGit, RunsReadsAndFillsOnlyTheTemporaryIndex) {
  ServicePipe s(h.home());
  auto log = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log", "--format=%s"}}});
  EXPECT_EQ(log.body, "c3\nc2\nc1\n");
  EXPECT_EQ(log.head["code"], 0);
  EXPECT_EQ(log.head["cut"], false);
  EXPECT_EQ(log.head["timeout"], false);
  EXPECT_TRUE(log.head["ms"].is_number_unsigned());

  // `max` counts bytes and takes no account of lines: of "c3\nc2\nc1\n" the first four are
  // "c3\nc". `cut` is what tells the caller that there was more.
  auto cut = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log", "--format=%s"}}, {"max", 4}});
  EXPECT_EQ(cut.body, "c3\nc");
  EXPECT_EQ(cut.head["cut"], true);

  // Git ran and failed, which is still `ok`, since the request itself was carried out. The failure
  // is in `code`, here 128, and in `stderr`. Refusals have `ok` false and no such code.
  auto failed = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"show", "no-such-ref"}}});
  EXPECT_EQ(failed.head["ok"], true);
  EXPECT_EQ(failed.head["code"], 128);
  EXPECT_NE(failed.head["stderr"].get<std::string>().find("no-such-ref"), std::string::npos);

  auto config = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"config", "--get", "user.name"}}});
  EXPECT_EQ(config.body, "t\n");

  h.write("src/repo/f4", "4\n");
  std::string index = h.path("src/repo/.git/index.cloud-snap");
  // The temporary index starts as a copy of the real one, so `add -A` works from what is already
  // tracked and has just the new file f4 to add.
  fs::copy_file(h.path("src/repo/.git/index"), index);
  // The tilde stands in a variable's value, where git would not expand it. The service has to
  // resolve the path itself before it passes it on.
  Json env = {{"GIT_INDEX_FILE", "~/src/repo/.git/index.cloud-snap"}};
  auto add = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"add", "-A"}}, {"env", env}});
  EXPECT_EQ(add.head["code"], 0) << add.head.dump();
  // `write-tree` turns the temporary index into a tree object, which is what a snapshot of the
  // work tree needs. It makes no commit and moves no branch.
  auto tree = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"write-tree"}}, {"env", env}});
  EXPECT_EQ(tree.head["code"], 0);
  auto status = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"status", "--porcelain"}}});
  EXPECT_EQ(status.body, "?? f4\n");  // the real index is untouched

  // The body of a git request becomes git's standard input. `--batch-check` reads one name a line
  // and answers with the id, the type and the size, hence " commit " between two other fields.
  auto in = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"cat-file", "--batch-check"}}}, "HEAD\n");
  EXPECT_NE(in.body.find(" commit "), std::string::npos);
}

// The reads a git view asks for, each with the options it needs; a change in
// the work tree makes `diff` show something.
TEST_F(HostfsGit, OfferedReadsRunWithTheirOptions) {
  // The committed content of f1 is "1", so `diff` has one line removed and one added. The settings
  // file is not tracked, and the `config` rows read the value a.b from it.
  h.write("src/repo/f1", "changed\n");
  h.write("src/repo/extra.cfg", "[a]\n\tb = inside\n");
  ServicePipe s(h.home());
  struct Case {
    Json args;
    // An empty text is found in any output, so the rows with "" check only that git was allowed to
    // run and ended with 0. For `merge-base --is-ancestor` that exit code is the whole answer. The
    // `ls-files -z` row gives its length, because a zero byte separates the names.
    std::string out;  // a part of the answer
  } cases[] = {
      {{"diff"}, "-1\n+changed\n"},
      {{"diff", "--stat"}, " f1 | 2 +-"},
      {{"diff", "--numstat", "-z", "HEAD", "--", "f1"}, "1\t1\tf1"},
      {{"diff", "-U0", "--no-color", "-M50%", "HEAD~2", "HEAD"}, "+3\n"},
      {{"diff", "--cached", "--name-status"}, ""},
      {{"log", "-p", "-n1", "--format=%s"}, "c3\n"},
      {{"log", "--max-count=2", "--oneline", "--", "f2", "f3"}, " c3\n"},
      {{"log", "-1", "--graph", "--grep=c", "--format=%s"}, "* c3\n"},
      {{"diff", "--relative", "--text", "HEAD~1", "HEAD"}, "+3\n"},
      {{"show", "HEAD:f2"}, "2\n"},
      {{"show", "--stat", "--format=%s", "HEAD"}, " f3 | 1 +"},
      {{"diff-tree", "-r", "--no-commit-id", "--name-status", "--root", "HEAD"}, "A\tf3"},
      {{"status", "--porcelain=v1", "-z", "--untracked-files=all"}, " M f1"},
      {{"ls-files", "-z", "--cached"}, std::string("f1\0f2", 5)},
      {{"ls-tree", "-r", "--name-only", "HEAD"}, "f1\nf2\nf3\n"},
      {{"cat-file", "-p", "HEAD:f1"}, "1\n"},
      {{"cat-file", "--filters", "HEAD:f1"}, "1\n"},
      {{"config", "--get", "--file=extra.cfg", "a.b"}, "inside\n"},
      {{"config", "--get", "-f", "extra.cfg", "a.b"}, "inside\n"},
      {{"ls-files", "-o", "--exclude=*.cfg", "--exclude-from=f2"}, ""},
      {{"rev-parse", "--show-toplevel"}, h.path("src/repo") + "\n"},
      {{"rev-parse", "--abbrev-ref", "HEAD"}, "main\n"},
      {{"rev-parse", "--git-path", "index"}, ".git/index\n"},
      {{"merge-base", "--is-ancestor", "HEAD~1", "HEAD"}, ""},
      {{"for-each-ref", "--format=%(refname)", "refs/heads"}, "refs/heads/main\n"},
  };
  for (const auto& c : cases) {
    auto r = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", c.args}});
    EXPECT_EQ(r.head["ok"], true) << c.args.dump() << " " << helper_err_of(r);
    EXPECT_EQ(r.head["code"], 0) << c.args.dump() << " " << r.head.value("stderr", "");
    EXPECT_NE(r.body.find(c.out), std::string::npos) << c.args.dump() << " answered " << r.body;
  }
}

// Both requests are sent before a reply is read, the slow one first. The reply with id 2 must
// overtake the one with id 1, so a client has to match replies by id and not by order. The slow
// one must still end normally.
TEST_F(HostfsGit, SlowRequestDoesNotHoldUpAFastOne) {
  h.slow_git(1.5);
  ServicePipe s(h.home());
  s.request(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log"}}}, 1);
  s.request(Json{{"op", "stat"}, {"paths", {"~/src/repo"}}}, 2);
  auto first = s.next();
  auto second = s.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->head["id"], 2);
  EXPECT_EQ(second->head["id"], 1);
  EXPECT_EQ(second->head["code"], 0);
}

// The script stands in for git. It writes to standard error and leaves a `sleep` in the background
// that holds standard error open for three seconds, while its standard output goes to /dev/null.
// Waiting for standard error to end would wait for the sleeper, and giving up on it must not lose
// the text already written. The script ends with 0, because starting a background command
// succeeds.
TEST_F(HostfsGit, StandardErrorIsKeptWhenAChildStillHoldsIt) {
  h.write(".local/bin/git", "#!/bin/sh\necho some-error >&2\nsleep 3 >/dev/null &\n");
  fs::permissions(h.path(".local/bin/git"), fs::perms::owner_all);
  ServicePipe s(h.home());
  auto r = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log"}}});
  EXPECT_EQ(r.head["code"], 0);
  EXPECT_EQ(r.head["stderr"], "some-error\n");
}

// ---- hostile requests and frames

// The repository with a change in the work tree, a secret beside the jail,
// things in the jail that are not regular files, and a running service: what
// a hostile client may send is tried against it.
class HostfsHostile : public HostfsGit {
 protected:
  void SetUp() override {
    // The repository's folder has to exist before files and pipes can be put into it. The service
    // is already running at this point: it is a member and starts when the fixture is constructed.
    HostfsGit::SetUp();
    h.write("secret.txt", kSecret);
    h.write("src/repo/f1", "changed\n");
    // Opening a named pipe for reading waits until somebody opens it for writing, and here nobody
    // does. An operation that opened the path before looking at its kind would hang. The second
    // pipe has the name of a temporary index, so it gets past the check on that name.
    ASSERT_EQ(::mkfifo(h.path("src/repo/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(h.path("src/repo/.git/index.cloud-fifo").c_str(), 0600), 0);
    fs::create_symlink(h.path("src/repo/fifo"), h.path("src/repo/fifo-link"));
    // The link lies in the jail and leads to the secret beside it, so a check on the name alone
    // would let it through.
    fs::create_symlink(h.path("secret.txt"), h.path("src/repo/secret-link"));
    fs::create_symlink("/dev/null", h.path("src/repo/device-link"));
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = h.path("src/repo/sock");
    // `sun_path` is a small fixed array, and the path has to fit together with its closing zero
    // byte, which is why the next line copies `size() + 1` bytes.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // `bind` creates the socket's file, which stays in the folder after the descriptor is closed
    // at the end of SetUp. That file is all the tests need; nobody listens on it.
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pid_ = s.call(Json{{"op", "hello"}}).head["pid"].get<int>();
  }

  // Builds a git request in the repository. A null `env` leaves the member out, as most rows need
  // no index.
  static Json git(Json args, Json env = nullptr) {
    Json req = {{"op", "git"}, {"cwd", "~/src/repo"}, {"args", std::move(args)}};
    if (!env.is_null()) req["env"] = std::move(env);
    return req;
  }

  // Raw bytes: `head`, then `fill` repeated up to `fill_bytes`, then `tail`.
  void send_frame(const std::string& head, const std::string& fill, uint64_t fill_bytes, const std::string& tail) {
    // `fill` may be empty only when `fill_bytes` is 0: an empty block would send nothing and the
    // loop would not come to an end. Otherwise the block grows to at least 1 MiB and is sent again
    // and again, so a frame of 200 MiB is not built in memory here. The last piece is cut to the
    // bytes still left.
    s.send(head);
    std::string block;
    while (!fill.empty() && block.size() < (1u << 20)) block += fill;
    for (uint64_t left = fill_bytes; left > 0;) {
      uint64_t n = std::min<uint64_t>(left, block.size());
      s.send(block.substr(0, n));
      left -= n;
    }
    s.send(tail);
  }

  // The next reply answers a hello sent now: nothing sent before it got a
  // reply, and the service still serves.
  void expect_only_hello_answers(const std::string& after) {
    // The ids start at 900001, far above those the tests count up from 1. A late reply to an
    // earlier request therefore cannot pass for this hello.
    uint64_t id = ++hello_id_;
    s.request(Json{{"op", "hello"}}, id);
    auto r = s.next();
    ASSERT_TRUE(r) << "no reply after " << after;
    // The ids are compared as JSON text, so a null or missing id shows up as "null" in the failure
    // message instead of ending the test with an exception.
    EXPECT_EQ(r->head.value("id", Json()).dump(), std::to_string(id))
        << "after " << after << ": " << r->line.substr(0, 200);
  }

  // A number from the service's /proc status ("Threads", "VmHWM" in kB).
  long proc_status(const std::string& field) const {
    // The file is read anew on each call, so the number is the current one. VmHWM is the highest
    // resident memory so far, which shows a large buffer even after it has been released.
    std::istringstream in(read_text("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    // The failure has to be recorded here: the callers check upper limits, and -1 would pass them
    // all.
    ADD_FAILURE() << "no " << field << " for " << pid_;
    return -1;
  }

  // Collects the replies to ids [first, first + count) in any order.
  std::map<uint64_t, ServicePipe::Reply> replies(uint64_t first, size_t count) {
    // The map counts distinct ids, so a second reply to the same request does not make up for a
    // missing one. When no reply comes, the loop ends with what it has and reports how many were
    // missing, instead of waiting for the rest.
    std::map<uint64_t, ServicePipe::Reply> got;
    while (got.size() < count) {
      auto r = s.next();
      if (!r) {
        ADD_FAILURE() << got.size() << " of " << count << " replies came";
        break;
      }
      uint64_t id = r->head.value("id", uint64_t{0});
      // A reply with an id outside the range is reported but still stored, so it counts towards
      // the number the loop waits for.
      EXPECT_TRUE(id >= first && id < first + count) << r->line;
      got[id] = *r;
    }
    return got;
  }

  static constexpr const char* kSecret = "the secret beside the jail";
  // The home belongs to the base class and is therefore constructed before the service that is
  // started in it, and destroyed after it.
  ServicePipe s{h.home()};
  int pid_ = -1;
  uint64_t hello_id_ = 900000;
};

TEST_F(HostfsHostile, GitStaysInTheJail) {
  const std::string secret = h.path("secret.txt");
  const std::string option = "git option not offered";
  const Json index = {{"GIT_INDEX_FILE", "~/src/repo/.git/index.cloud-t"}};
  // The index exists and has a fitting name, so the `add` row that uses it can only be refused for
  // the file its option names.
  fs::copy_file(h.path("src/repo/.git/index"), h.path("src/repo/.git/index.cloud-t"));
  // From ~/src/repo the path ../../secret.txt leads to the secret in the home folder, and the
  // error names the resolved path however it was written. Files named by options come in several
  // forms: `--file=` with the value attached, a shortened `--fil` with the value as the next word,
  // and `-zf` with the path right behind, where z is an option of its own and f takes the rest.
  // The last row names a pipe inside the jail, which is refused for its kind.
  struct Case {
    Json req;
    std::string err;
  } cases[] = {
      // With a path outside the work tree `git diff` compares any two files.
      {git({"diff", secret, "f1"}), "outside the jail: " + secret},
      {git({"diff", "../../secret.txt", "f1"}), "outside the jail: " + secret},
      {git({"diff", "secret-link", "f1"}), "outside the jail: " + secret},
      {git({"log", "--", "f1", "/etc/passwd"}), "outside the jail: /etc/passwd"},
      {git({"diff", "--no-index", "f1", "f2"}), option},
      {git({"diff", "--textconv"}), option},
      {git({"status", "--work-tree", "/"}), option},
      // Git takes long options abbreviated.
      {git({"diff", "--outp=" + h.path("src/repo/out")}), option},
      {git({"diff", "--ext-d"}), option},
      {git({"log", "--no-i", "f1", "f2"}), option},
      // A file an option names lies in the jail like a path.
      {git({"config", "--get", "--file=" + secret, "a.b"}), "outside the jail: " + secret},
      {git({"config", "--get", "--fil", secret, "a.b"}), "outside the jail: " + secret},
      {git({"config", "--get", "-f", secret, "a.b"}), "outside the jail: " + secret},
      {git({"config", "--get", "-zf" + secret, "a.b"}), "outside the jail: " + secret},
      {git({"rev-parse", "--resolve-git-dir", secret}), "outside the jail: " + secret},
      {git({"ls-files", "--exclude-from=" + secret, "-o", "-i"}), "outside the jail: " + secret},
      {git({"ls-files", "--exclude-fr=" + secret, "-o", "-i"}), "outside the jail: " + secret},
      {git({"ls-files", "-X", secret}), "outside the jail: " + secret},
      {git({"diff", "-O" + secret}), "outside the jail: " + secret},
      {git({"add", "--pathspec-from-file=" + secret}, index), "outside the jail: " + secret},
      {git({"ls-files", "--exclude-from=fifo", "-o"}), "not a file"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.req);
    EXPECT_EQ(r.head["refused"], true) << c.req["args"].dump() << " answered " << r.body.substr(0, 200);
    EXPECT_EQ(helper_err_of(r), c.err) << c.req["args"].dump();
  }
  // The shortened `--outp=` named this file, so its absence shows that git did not run with that
  // option.
  EXPECT_FALSE(fs::exists(h.path("src/repo/out")));
  // Tree reads name paths inside a tree, whatever lies at that path here.
  for (Json args :
       {Json::array({"ls-tree", "HEAD", "--", "secret-link"}), Json::array({"cat-file", "blob", "HEAD:f1"})})
    EXPECT_EQ(s.call(git(args)).head["ok"], true) << args.dump();
}

// Git looks for its repository in the folders above the one it runs in and
// takes a folder holding a repository's files for a bare repository: neither
// may lead it to a repository beyond the jail, nor to one a request wrote.
TEST_F(HostfsHostile, GitFindsNoRepositoryBeyondTheJail) {
  // Runs a line of shell to prepare the folders, outside the service. A failed assertion leaves
  // the lambda and not the test.
  auto sh = [](const std::string& line) {
    auto run = process::run(process::Command::shell(line));
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
  };
  // The home folder itself becomes a repository with the secret committed. It lies above
  // ~/src/plain, so git's usual search through the parent folders would find it there.
  sh("cd " + process::shell_quote(h.home()) +
     " && git init -q -b main . && git add secret.txt && git -c user.email=t@t -c user.name=t commit -qm secret");
  // A bare clone has the repository's files directly in its folder. It lies in the jail and its
  // history is harmless, yet git must not take it up just by being run in it.
  sh("git clone -q --bare " + process::shell_quote(h.path("src/repo")) + " " +
     process::shell_quote(h.path("src/bare")));
  fs::create_directories(h.path("src/plain"));
  struct Case {
    std::string cwd;
    Json args;
  } cases[] = {
      {"~/src/plain", {"show", "HEAD:secret.txt"}},
      {"~/src/plain", {"log", "--format=%s"}},
      {"~/src/bare", {"log", "--format=%s"}},
  };
  // The requests are not refused: the command and the folder are both offered, so `ok` is true.
  // Git itself finds no repository and ends with an error, and the empty body shows that nothing
  // of either history came out.
  for (const auto& c : cases) {
    auto r = s.call(Json{{"op", "git"}, {"cwd", c.cwd}, {"args", c.args}});
    EXPECT_EQ(r.head["ok"], true) << c.cwd << " " << helper_err_of(r);
    EXPECT_NE(r.head["code"], 0) << c.cwd << " " << c.args.dump() << " answered " << r.body;
    EXPECT_EQ(r.body, "") << c.cwd << " " << c.args.dump();
  }
}

// Git runs the programs its settings name (a clean filter on `add` and
// `diff`, a signature checker on `log`); the service writes no settings.
TEST_F(HostfsHostile, GitFoldersAreNotWritten) {
  const std::string marker = h.path("ran");
  // Were these settings in force for a file marked `filter=x`, git would run `touch` and create
  // the marker. Its absence at the end shows that no such program was started.
  const std::string settings = "[filter \"x\"]\n\tclean = touch " + marker + "\n";
  struct Case {
    Json req;
    std::string body;
  } cases[] = {
      {{{"op", "copy"}, {"from", "~/src/repo/f2"}, {"to", "~/src/repo/.git/config"}}, ""},
      {{{"op", "remove"}, {"path", "~/src/repo/.git/config"}}, ""},
      {{{"op", "write"}, {"path", "~/src/repo/.git/config"}}, settings},
      {{{"op", "write"}, {"path", "~/src/repo/.git/info/attributes"}, {"mkdirs", true}}, "* filter=x\n"},
      {{{"op", "write"}, {"path", "~/src/fresh/.git/config"}, {"mkdirs", true}}, settings},
      {{{"op", "write"}, {"path", "~/src/plain/.git"}, {"mkdirs", true}}, "gitdir: " + h.path("src/repo/.git") + "\n"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.req, c.body);
    EXPECT_EQ(r.head["refused"], true) << c.req.dump();
    EXPECT_EQ(helper_err_of(r), "the git folder is not offered") << c.req.dump();
  }
  // Attributes in the work tree may be written, since they only name a filter. Without settings
  // that define x git takes the name for no filter at all, so `add` and `diff` run normally.
  EXPECT_EQ(s.call(Json{{"op", "write"}, {"path", "~/src/repo/.gitattributes"}}, "* filter=x\n").head["ok"], true);
  fs::copy_file(h.path("src/repo/.git/index"), h.path("src/repo/.git/index.cloud-t"));
  // `add` is the command that would apply a clean filter to f1 and the other files, and `diff`
  // does so when it compares the work tree. Both must end with 0.
  auto add = s.call(git({"add", "-A"}, Json{{"GIT_INDEX_FILE", "~/src/repo/.git/index.cloud-t"}}));
  EXPECT_EQ(add.head["code"], 0) << add.head.dump();
  EXPECT_EQ(s.call(git({"diff"})).head["code"], 0);
  EXPECT_FALSE(fs::exists(marker));
  // The refused write asked for `mkdirs`, yet no folder was made. The git folder is recognised
  // before any folder is created, unlike a bad last name, which is noticed after that.
  EXPECT_FALSE(fs::exists(h.path("src/fresh")));
  // The app's own temporary index is still made, filled and removed there.
  EXPECT_EQ(s.call(Json{{"op", "remove"}, {"path", "~/src/repo/.git/index.cloud-t"}}).head["ok"], true);
}

// After each bad frame the service has to find the start of the next header, and a hello sent at
// once shows whether it did. The limit on VmHWM at the end is 128 * 1024 kB, which is 128 MiB, so
// holding the 200 MiB line in memory even for a moment would show.
TEST_F(HostfsHostile, BadFramesAreAnsweredOrSkippedAndTheServiceLivesOn) {
  // One byte above the limit is the smallest body that has to be turned down.
  const uint64_t over = kHostfsMaxBody + 1;
  // Body bytes that read as requests if the service lost the frame's length.
  const std::string smuggled = "{\"op\":\"hello\",\"id\":9}\n";
  // The id is null although the row with a list contains an id of 8: the id is taken from the
  // header object itself, and a list has none.
  const std::string unknown = "{\"id\":null,\"ok\":false,\"refused\":true,\"err\":\"unknown op\",\"len\":0}";
  // A frame is `head`, then `fill` repeated to `fill_bytes`, then `tail`. Rows with an empty
  // `fill` keep `fill_bytes` at 0, as `send_frame` requires. In the row with the large body the
  // service has to read and drop every byte before it goes on. If it did not, the smuggled lines
  // would be answered with id 9.
  struct Case {
    std::string name;
    std::string head;
    std::string fill;
    uint64_t fill_bytes;
    std::string tail;
    std::string reply;  // the line answered; empty: none
  } cases[] = {
      {"a header nested past the parser's depth",
       "{\"op\":\"hello\",\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n", "", 0, "", ""},
      {"a header nested deeper than any request",
       "{\"op\":\"hello\",\"id\":" + std::string(200, '[') + std::string(200, ']') + "}\n", "", 0, "", ""},
      {"a line of 200 MiB", "", "x", 200u << 20, "\n", ""},
      {"a body longer than the service takes", "{\"op\":\"write\",\"id\":7,\"len\":" + std::to_string(over) + "}\n",
       smuggled, over, "", "{\"id\":7,\"ok\":false,\"refused\":true,\"err\":\"body too large\",\"len\":0}"},
      {"bytes that are not UTF-8", "{\"op\":\"hello\",\"id\":8,\"x\":\"\xff\xfe\"}\n", "", 0, "", ""},
      {"JSON that is not an object", "[{\"op\":\"hello\",\"id\":8}]\n", "", 0, "", unknown},
      {"JSON null", "null\n", "", 0, "", unknown},
  };
  for (const auto& c : cases) {
    send_frame(c.head, c.fill, c.fill_bytes, c.tail);
    // Where no answer is due, nothing is read here. An unwanted one would then arrive in place of
    // the hello below and be reported there.
    if (!c.reply.empty()) {
      auto r = s.next();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->line, c.reply) << c.name;
    }
    expect_only_hello_answers(c.name);
  }
  // No frame was held whole: the largest one is 200 MiB.
  EXPECT_LT(proc_status("VmHWM"), 128 * 1024);
}

// Pipes, a socket, a folder and a device are given to every kind of operation that opens a file.
// The requests must be answered even though nobody will ever write to the pipes.
TEST_F(HostfsHostile, RequestsOnWhatIsNotAFileDoNotHoldTheService) {
  fs::create_directories(h.path(".local/state/ondrel-host"));
  // The freeze file itself is a pipe here, so a `freeze` that first reads what is in force would
  // wait on it.
  ASSERT_EQ(::mkfifo(h.path(".local/state/ondrel-host/freeze.json").c_str(), 0600), 0);
  const std::string freeze = R"({"v":1,"source":"local","reason":"stop"})";
  struct Case {
    Json req;
    std::string body;
    std::string err;  // empty: answered ok
  } cases[] = {
      {{{"op", "read"}, {"path", "~/src/repo/fifo"}}, "", "not a file"},
      {{{"op", "copy"}, {"from", "~/src/repo/fifo"}, {"to", "~/src/repo/c1"}}, "", "not a file"},
      {{{"op", "copy"}, {"from", "~/src/repo/fifo-link"}, {"to", "~/src/repo/c2"}}, "", "not a file"},
      {{{"op", "copy"}, {"from", "~/src/repo/sock"}, {"to", "~/src/repo/c3"}}, "", "not a file"},
      {{{"op", "copy"}, {"from", "~/src/repo"}, {"to", "~/src/repo/c4"}}, "", "not a file"},
      {{{"op", "copy"}, {"from", "~/src/repo/device-link"}, {"to", "~/src/repo/c5"}},
       "",
       "outside the jail: /dev/null"},
      {git({"add", "-A"}, Json{{"GIT_INDEX_FILE", "~/src/repo/.git/index.cloud-fifo"}}), "", "not a file"},
      {git({"diff", "fifo", "f1"}), "", "not a file"},
      // A freeze file that cannot be read is replaced.
      {{{"op", "freeze"}}, freeze, ""},
  };
  // With 20 rounds of nine rows, 180 requests are under way before a reply is read. If some of
  // them blocked, they would add up and the later ones would go unanswered.
  constexpr int kEach = 20;
  const uint64_t first = 1;
  uint64_t id = first;
  for (int round = 0; round < kEach; ++round)
    for (const auto& c : cases) s.request(c.req, id++, c.body);
  auto got = replies(first, id - first);
  for (uint64_t i = first; i < id; ++i) {
    // Ids were given out row by row, so the remainder leads back to the row: id 10 is (10 - 1) % 9
    // = 0, the first row in the second round.
    const auto& c = cases[(i - first) % std::size(cases)];
    // A missing reply was already reported by `replies`. Going on would make `got[i]` insert an
    // empty entry and report it a second time.
    if (!got.contains(i)) continue;
    EXPECT_EQ(got[i].head.value("err", ""), c.err) << c.req.dump();
  }
  expect_only_hello_answers("the requests on what is not a file");
  // A refused copy must not leave an empty or half-written target behind.
  for (const char* copy : {"c1", "c2", "c3", "c4", "c5"})
    EXPECT_FALSE(fs::exists(h.path("src/repo/" + std::string(copy))));
  // This has to be an ASSERT: if the pipe were still there, reading it on the next line would
  // block the test itself.
  ASSERT_TRUE(fs::is_regular_file(h.path(".local/state/ondrel-host/freeze.json")));
  EXPECT_EQ(h.read(".local/state/ondrel-host/freeze.json"), freeze);
}

TEST_F(HostfsHostile, AClientThatDoesNotReadKeepsTheThreadsBounded) {
  // Each reply is larger than a pipe holds: while the client does not read,
  // the first reply waits and every request after it waits too.
  const std::string bytes(100 << 10, 'r');
  // 100 << 10 is 102400 bytes, while a Linux pipe holds 65536 by default, so one reply alone fills
  // it.
  h.write("src/repo/big", bytes);
  constexpr uint64_t kFlood = 400;
  const uint64_t first = 1;
  // The requests are short lines, so 400 of them come to far less than the replies they ask for.
  // No reply is read until the number of threads has been measured.
  for (uint64_t i = 0; i < kFlood; ++i) s.request(Json{{"op", "read"}, {"path", "~/src/repo/big"}}, first + i);
  long most = 0;
  // The samples are 50 ms apart and there are at most 200 of them, so the measurement ends after
  // about ten seconds even if the number keeps growing.
  for (int same = 0, i = 0; same < 10 && i < 200; ++i) {  // until the count holds for half a second
    long now = proc_status("Threads");
    // `same` is worked out before `most` is raised. In the other order `now > most` could not be
    // true, and the loop would stop after ten samples whatever happened. A falling number counts
    // as steady, since the peak is what is wanted.
    same = now > most ? 0 : same + 1;
    most = std::max(most, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only now does the client read. Every request that had to wait must be answered after all, each
  // with its full body.
  auto got = replies(first, kFlood);
  EXPECT_EQ(got.size(), kFlood);
  for (const auto& [id, r] : got) EXPECT_EQ(r.body.size(), bytes.size()) << id;
  // A thread for each request would bring the peak to 400 or more. The check asks just for less
  // than that and does not fix the size of the service's own limit.
  EXPECT_LT(most, static_cast<long>(kFlood));
  expect_only_hello_answers("the flood");
}

TEST(HostfsService, EndsWithItsInputAndOnSignals) {
  TempHome h;
  {
    // The service lives in a block of its own, so it is gone before the next ones are started.
    ServicePipe s(h.home());
    // The reply shows that the service has read its source and is serving. Without it the input
    // might close while the program is still starting.
    s.call(Json{{"op", "hello"}});
    s.close_input();
    // The wait has a limit, so a service that ignores the end of its input fails the test instead
    // of stopping it.
    auto status = s.child().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    ServicePipe s(h.home());
    // The signal goes to the process id the service reports about itself. The hello also makes
    // sure that the service is up before the signal is sent.
    auto pid = s.call(Json{{"op", "hello"}}).head["pid"].get<int>();
    ::kill(pid, sig);
    auto status = s.child().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    // The service exits with 128 plus the signal's number, as a shell reports it: 128 + 15 = 143
    // for SIGTERM and 128 + 1 = 129 for SIGHUP.
    EXPECT_EQ(status->code, 128 + sig);
  }
}

}  // namespace
}  // namespace ondrel
