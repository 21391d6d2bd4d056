// The host file service itself, run with python3 over plain pipes exactly as
// a host runs it: framing, the jail, every operation and its refusals.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "features/hostfs/helper_text.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::ServicePipe;
using testing::TempHome;

std::string err_of(const ServicePipe::Reply& r) { return r.head.value("err", std::string("<none>")); }

TEST(HostfsService, ParsesUnderPython38Grammar) {
  auto run = process::run(
      process::Command::argv("python3", {"-c",
                                         "import ast,sys\n"
                                         "ast.parse(sys.stdin.buffer.read().decode('utf-8'), 'hostfs_helper',"
                                         " feature_version=(3, 8))"}),
      {.input = std::string(hostfs_helper_text())});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->err;
}

TEST(HostfsService, BootstrapLineHoldsNoSingleQuoteInside) {
  std::string line = hostfs_bootstrap_line(1234);
  EXPECT_EQ(line,
            "python3 -I -u -c 'import sys;exec(compile(sys.stdin.buffer.read(1234),\"hostfs_helper\",\"exec\"))'");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 2);
}

TEST(HostfsService, FramingAndHeaders) {
  TempHome h;
  ServicePipe s(h.home());
  auto hello = s.call(Json{{"op", "hello"}});
  EXPECT_EQ(hello.head["home"], h.home());
  EXPECT_EQ(hello.head["version"], 1);
  EXPECT_TRUE(hello.head["pid"].is_number_unsigned());

  // No `len`, then `len` 0, then a line that is not JSON: each next line is
  // the next header, and the bad line gets no reply.
  s.send("{\"op\":\"hello\",\"id\":1}\n");
  s.send("{\"op\":\"nope\",\"id\":2,\"len\":0}\n");
  s.send("this is not json\n");
  s.send("{\"op\":\"stat\",\"paths\":[],\"id\":3}\n");
  std::map<uint64_t, ServicePipe::Reply> got;
  for (int i = 0; i < 3; ++i) {
    auto r = s.next();
    ASSERT_TRUE(r);
    got[r->head["id"].get<uint64_t>()] = *r;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].line, "{\"id\":2,\"ok\":false,\"refused\":true,\"err\":\"unknown op\",\"len\":0}");
  EXPECT_EQ(got[3].line, "{\"items\":[],\"id\":3,\"ok\":true,\"len\":0}");

  // A request without an id is answered with a null id.
  s.send("{\"op\":\"nope\"}\n");
  auto r = s.next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->head["id"].is_null());
}

TEST(HostfsService, JailOfStat) {
  TempHome h;
  h.write("src/app/a.txt", "hello");
  h.write(".claude/projects/p/t.jsonl", "{}");
  h.write("riduzarador-ivuvur/state/needs-you.json", "[]");
  h.write("riduzarador-ivuvur/state/other.json", "[]");
  fs::create_symlink("/etc", h.path("src/etc-link"));
  ServicePipe s(h.home());
  std::string long_path = "/" + std::string(4096, 'a');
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
      {"~/riduzarador-ivuvur/state/other.json", false, "outside the jail: " + h.path("riduzarador-ivuvur/state/other.json")},
      {"~/srcx", false, "outside the jail: " + h.path("srcx")},
      {"~/src/../.ssh", false, "outside the jail: " + h.path(".ssh")},
      {"~/src/etc-link/passwd", false, "outside the jail: /etc/passwd"},
      {"src/app/a.txt", false, "not an absolute path"},
      {"", false, "invalid path"},
      {std::string("/a\0b", 4), false, "invalid path"},
      {long_path, false, "invalid path"},
  };
  Json paths = Json::array();
  for (const auto& c : cases) paths.push_back(c.path);
  paths.push_back(7);
  auto r = s.call(Json{{"op", "stat"}, {"paths", paths}});
  ASSERT_EQ(r.head["items"].size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& item = r.head["items"][i];
    SCOPED_TRACE(cases[i].path.substr(0, 60));
    EXPECT_EQ(item["path"], cases[i].path);
    EXPECT_EQ(item["exists"], cases[i].exists);
    if (cases[i].refused.empty()) EXPECT_FALSE(item.contains("refused"));
    else EXPECT_EQ(item.value("refused", ""), cases[i].refused);
  }
  EXPECT_EQ(r.head["items"][std::size(cases)]["refused"], "invalid path");
  const Json& file = r.head["items"][0];
  EXPECT_EQ(file["real"], h.path("src/app/a.txt"));
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["file"], true);
  EXPECT_EQ(file["dir"], false);
  EXPECT_EQ(file["mode"], 0644);
  EXPECT_EQ(r.head["items"][2]["real"], h.path("src/app/none"));
  EXPECT_FALSE(r.head["items"][2].contains("dir"));
}

TEST(HostfsService, StatAnswersTheFirst5000Paths) {
  TempHome h;
  ServicePipe s(h.home());
  Json paths = Json::array();
  for (int i = 0; i < 5003; ++i) paths.push_back("~/src/f" + std::to_string(i));
  auto r = s.call(Json{{"op", "stat"}, {"paths", paths}});
  EXPECT_EQ(r.head["items"].size(), 5000u);
}

TEST(HostfsService, Read) {
  TempHome h;
  h.write("src/a/twenty.txt", "0123456789abcdefghij");
  h.write("src/a/empty.txt", "");
  h.write("outside.txt", "secret");
  fs::create_symlink(h.path("outside.txt"), h.path("src/a/link.txt"));
  ServicePipe s(h.home());

  auto whole = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}});
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.head["off"], 0);
  EXPECT_EQ(whole.head["size"], 20);
  EXPECT_EQ(whole.head["real"], h.path("src/a/twenty.txt"));

  auto big = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}});
  EXPECT_EQ(big.head.value("too_large", false), true);
  EXPECT_EQ(big.head["len"], 0);
  auto part = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}, {"partial", true}});
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.head["off"], 0);
  auto tail = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"max", 10}, {"tail", true}});
  EXPECT_EQ(tail.body, "abcdefghij");
  EXPECT_EQ(tail.head["off"], 10);
  auto from = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"off", 15}, {"max", 10}});
  EXPECT_EQ(from.body, "fghij");

  auto same = s.call(Json{{"op", "read"},
                          {"path", "~/src/a/twenty.txt"},
                          {"if_size", 20},
                          {"if_mtime", whole.head["mtime_ms"]}});
  EXPECT_EQ(same.head.value("unchanged", false), true);
  EXPECT_EQ(same.head["len"], 0);
  auto other = s.call(Json{{"op", "read"}, {"path", "~/src/a/twenty.txt"}, {"if_size", 21}, {"if_mtime", whole.head["mtime_ms"]}});
  EXPECT_EQ(other.body.size(), 20u);

  auto empty = s.call(Json{{"op", "read"}, {"path", "~/src/a/empty.txt"}});
  EXPECT_EQ(empty.head["ok"], true);
  EXPECT_EQ(empty.head["len"], 0);

  EXPECT_EQ(err_of(s.call(Json{{"op", "read"}, {"path", "~/src/a/link.txt"}})),
            "outside the jail: " + h.path("outside.txt"));
  EXPECT_EQ(err_of(s.call(Json{{"op", "read"}, {"path", "~/src/a"}})), "not a file");
  auto gone = s.call(Json{{"op", "read"}, {"path", "~/src/a/gone.txt"}});
  EXPECT_EQ(gone.line, "{\"id\":" + gone.head["id"].dump() + ",\"ok\":false,\"missing\":true,\"err\":\"missing\",\"len\":0}");
}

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
  std::map<std::string, Json> by_name;
  for (const auto& e : r.head["entries"]) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_TRUE(by_name.contains("bad\xef\xbf\xbd.txt"));
  EXPECT_EQ(by_name["file.txt"]["file"], true);
  EXPECT_EQ(by_name["file.txt"]["size"], 3);
  EXPECT_EQ(by_name["sub"]["dir"], true);
  EXPECT_EQ(by_name["sub-link"]["dir"], true);
  EXPECT_EQ(by_name["sub-link"]["link"], true);
  EXPECT_EQ(by_name["sub-link"]["size"], h.path("src/p/sub").size());  // the link's own size
  EXPECT_EQ(by_name["dangling"]["link"], true);
  EXPECT_EQ(by_name["dangling"]["dir"], false);
  EXPECT_EQ(by_name["dangling"]["file"], false);
  EXPECT_EQ(err_of(s.call(Json{{"op", "list"}, {"path", "~/src/none"}})), "missing");
}

TEST(HostfsService, Write) {
  TempHome h;
  h.write("src/p/exec.sh", "#!/bin/sh\n");
  fs::permissions(h.path("src/p/exec.sh"), fs::perms(0750));
  h.write("src/p/target.txt", "target");
  fs::create_symlink(h.path("src/p/target.txt"), h.path("src/p/link.txt"));
  h.write(".claude/projects/x.txt", "x");
  ServicePipe s(h.home());

  EXPECT_EQ(err_of(s.call(Json{{"op", "write"}, {"path", "~/src/new/deep/f.txt"}}, "abc")), "missing");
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

  s.call(Json{{"op", "write"}, {"path", "~/src/p/copy.sh"}, {"mode_from", "~/src/p/exec.sh"}}, "#!/bin/sh\n");
  EXPECT_EQ(fs::status(h.path("src/p/copy.sh")).permissions(), fs::perms(0750));
  s.call(Json{{"op", "write"}, {"path", "~/src/p/plain.sh"}, {"mode_from", "/etc/passwd"}}, "x");
  EXPECT_EQ(fs::status(h.path("src/p/plain.sh")).permissions() & fs::perms::owner_exec, fs::perms::none);

  for (const char* bad : {"~/src/p/.", "~/src/p/..", "~/src/p/"})
    EXPECT_EQ(err_of(s.call(Json{{"op", "write"}, {"path", bad}}, "x")), "invalid path") << bad;
  EXPECT_EQ(err_of(s.call(Json{{"op", "write"}, {"path", "~/.claude/projects/x.txt"}}, "x")),
            "outside the jail: " + h.path(".claude/projects"));
  EXPECT_EQ(h.read(".claude/projects/x.txt"), "x");
  for (const auto& e : fs::directory_iterator(h.path("src/p")))
    EXPECT_EQ(e.path().filename().string().find(".cloud-tmp-"), std::string::npos);
}

TEST(HostfsService, RemoveTakesTheNameItself) {
  TempHome h;
  h.write("src/p/f.txt", "f");
  h.write("src/p/target.txt", "t");
  h.write("outside.txt", "o");
  fs::create_symlink(h.path("src/p/target.txt"), h.path("src/p/link.txt"));
  fs::create_symlink(h.path("outside.txt"), h.path("src/p/out-link"));
  fs::create_directories(h.path("src/p/dir"));
  ServicePipe s(h.home());

  EXPECT_EQ(s.call(Json{{"op", "remove"}, {"path", "~/src/p/f.txt"}}).head["ok"], true);
  EXPECT_FALSE(fs::exists(h.path("src/p/f.txt")));
  EXPECT_EQ(err_of(s.call(Json{{"op", "remove"}, {"path", "~/src/p/f.txt"}})), "missing");
  EXPECT_EQ(err_of(s.call(Json{{"op", "remove"}, {"path", "~/src/p/dir"}})), "a folder");
  for (const char* link : {"~/src/p/link.txt", "~/src/p/out-link"}) {
    EXPECT_EQ(s.call(Json{{"op", "remove"}, {"path", link}}).head["ok"], true) << link;
  }
  EXPECT_FALSE(fs::is_symlink(h.path("src/p/link.txt")));
  EXPECT_EQ(h.read("src/p/target.txt"), "t");
  EXPECT_EQ(h.read("outside.txt"), "o");
  EXPECT_EQ(err_of(s.call(Json{{"op", "remove"}, {"path", "~/outside.txt"}})), "outside the jail: " + h.home());
}

TEST(HostfsService, Copy) {
  TempHome h;
  std::string big(3 << 20, 'z');
  h.write("src/p/.git/index", big);
  h.write("src/p/old", "old");
  ServicePipe s(h.home());
  EXPECT_EQ(s.call(Json{{"op", "copy"}, {"from", "~/src/p/.git/index"}, {"to", "~/src/p/.git/index.cloud-1"}}).head["ok"],
            true);
  EXPECT_EQ(h.read("src/p/.git/index.cloud-1"), big);
  EXPECT_EQ(fs::status(h.path("src/p/.git/index.cloud-1")).permissions(), fs::perms(0600));
  s.call(Json{{"op", "copy"}, {"from", "~/src/p/.git/index"}, {"to", "~/src/p/old"}});
  EXPECT_EQ(h.read("src/p/old"), big);
  EXPECT_EQ(err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/none"}, {"to", "~/src/p/x"}})), "missing");
  EXPECT_EQ(err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/old"}, {"to", "~/x"}})), "outside the jail: " + h.home());
  EXPECT_EQ(err_of(s.call(Json{{"op", "copy"}, {"from", "~/src/p/old"}, {"to", "~/src/p/.."}})), "invalid path");
  for (const auto& e : fs::directory_iterator(h.path("src/p/.git")))
    EXPECT_EQ(e.path().filename().string().find(".cloud-copy-"), std::string::npos);
}

TEST(HostfsService, FreezeAndThaw) {
  TempHome h;
  ServicePipe s(h.home());
  std::string good = R"({"v":1,"source":"local","reason":"team stop","since":"2026-01-01T00:00:00Z"})";
  auto absent = s.call(Json{{"op", "freeze"}}, good);
  EXPECT_EQ(absent.line.substr(0, absent.line.find(",\"id\"")), "{\"frozen\":null,\"absent\":true");
  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);

  for (const std::string& bad : std::vector<std::string>{R"({"v":true,"source":"local","reason":"r"})", R"({"v":"1","source":"local","reason":"r"})",
                                R"({"v":1,"source":"cloud","reason":"r"})", R"({"v":1,"source":"local","reason":""})",
                                std::string("[1]"), std::string("{"),
                                R"({"v":1,"source":"local","reason":")" + std::string(4100, 'r') + "\"}"})
    EXPECT_EQ(err_of(s.call(Json{{"op", "freeze"}}, bad)), "not a freeze") << bad.substr(0, 50);

  fs::create_directories(h.path(".local/state/ondrel-host"));
  auto first = s.call(Json{{"op", "freeze"}}, good);
  EXPECT_EQ(first.head["kept"], false);
  EXPECT_EQ(first.head["frozen"]["reason"], "team stop");
  EXPECT_EQ(h.read(".local/state/ondrel-host/freeze.json"), good);
  EXPECT_EQ(fs::status(h.path(".local/state/ondrel-host/freeze.json")).permissions(), fs::perms(0600));
  auto second = s.call(Json{{"op", "freeze"}}, R"({"v":1,"source":"local","reason":"later"})");
  EXPECT_EQ(second.head["kept"], true);
  EXPECT_EQ(second.head["frozen"]["reason"], "team stop");
  EXPECT_EQ(h.read(".local/state/ondrel-host/freeze.json"), good);

  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);
  EXPECT_FALSE(fs::exists(h.path(".local/state/ondrel-host/freeze.json")));
  EXPECT_EQ(s.call(Json{{"op", "thaw"}}).head["ok"], true);
  fs::create_directories(h.path(".local/state/ondrel-host/freeze.json"));
  EXPECT_EQ(err_of(s.call(Json{{"op", "thaw"}})), "a folder");
}

TEST(HostfsService, FreezeFolderOutsideHomeIsRefused) {
  TempHome h, elsewhere;
  fs::create_directories(elsewhere.path("state"));
  fs::create_directories(h.path(".local/state"));
  fs::create_directory_symlink(elsewhere.path("state"), h.path(".local/state/ondrel-host"));
  ServicePipe s(h.home());
  EXPECT_EQ(err_of(s.call(Json{{"op", "freeze"}}, R"({"v":1,"source":"local","reason":"r"})")),
            "outside the jail: " + elsewhere.path("state"));
}

class HostfsGit : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.path("src/repo"));
    auto run = process::run(process::Command::shell(
        "cd " + process::shell_quote(h.path("src/repo")) +
        " && git init -q -b main . && git config user.email t@t && git config user.name t"
        " && for i in 1 2 3; do echo $i > f$i; git add f$i; git commit -qm c$i; done"));
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
  }
  TempHome h;
};

TEST_F(HostfsGit, RefusalsOfArgumentsAndIndex) {
  ServicePipe s(h.home());
  struct Case {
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
      {Json::array({"config", "user.name", "x"}), nullptr, "git config only reads"},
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
    EXPECT_EQ(err_of(r), c.err) << c.args.dump();
  }
  EXPECT_EQ(err_of(s.call(Json{{"op", "git"}, {"cwd", "/tmp"}, {"args", {"log"}}})), "outside the jail: /tmp");
}

TEST_F(HostfsGit, RunsReadsAndFillsOnlyTheTemporaryIndex) {
  ServicePipe s(h.home());
  auto log = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log", "--format=%s"}}});
  EXPECT_EQ(log.body, "c3\nc2\nc1\n");
  EXPECT_EQ(log.head["code"], 0);
  EXPECT_EQ(log.head["cut"], false);
  EXPECT_EQ(log.head["timeout"], false);
  EXPECT_TRUE(log.head["ms"].is_number_unsigned());

  auto cut = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"log", "--format=%s"}}, {"max", 4}});
  EXPECT_EQ(cut.body, "c3\nc");
  EXPECT_EQ(cut.head["cut"], true);

  auto failed = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"show", "no-such-ref"}}});
  EXPECT_EQ(failed.head["ok"], true);
  EXPECT_EQ(failed.head["code"], 128);
  EXPECT_NE(failed.head["stderr"].get<std::string>().find("no-such-ref"), std::string::npos);

  auto config = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"config", "--get", "user.name"}}});
  EXPECT_EQ(config.body, "t\n");

  h.write("src/repo/f4", "4\n");
  std::string index = h.path("src/repo/.git/index.cloud-snap");
  fs::copy_file(h.path("src/repo/.git/index"), index);
  Json env = {{"GIT_INDEX_FILE", "~/src/repo/.git/index.cloud-snap"}};
  auto add = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"add", "-A"}}, {"env", env}});
  EXPECT_EQ(add.head["code"], 0) << add.head.dump();
  auto tree = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"write-tree"}}, {"env", env}});
  EXPECT_EQ(tree.head["code"], 0);
  auto status = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"status", "--porcelain"}}});
  EXPECT_EQ(status.body, "?? f4\n");  // the real index is untouched

  auto in = s.call(Json{{"op", "git"}, {"cwd", "~/src/repo"}, {"args", {"cat-file", "--batch-check"}}}, "HEAD\n");
  EXPECT_NE(in.body.find(" commit "), std::string::npos);
}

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

TEST(HostfsService, EndsWithItsInputAndOnSignals) {
  TempHome h;
  {
    ServicePipe s(h.home());
    s.call(Json{{"op", "hello"}});
    s.close_input();
    auto status = s.child().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    ServicePipe s(h.home());
    auto pid = s.call(Json{{"op", "hello"}}).head["pid"].get<int>();
    ::kill(pid, sig);
    auto status = s.child().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 128 + sig);
  }
}

}  // namespace
}  // namespace ondrel
