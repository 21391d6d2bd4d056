#include <gtest/gtest.h>

#include "features/companion/client/service.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/views.hpp"
#include "review_fixture.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::review {
namespace {

namespace fs = std::filesystem;

TEST(ReviewScreening, NamesAndHashes) {
  for (const char* secret : {"Server.PEM", ".env", ".env.local", "id_ed25519.pub", "credentials.json", "x/.npmrc",
                             "deep/cert.P12", "credentials"})
    EXPECT_TRUE(is_secret_looking_name(secret)) << secret;
  for (const char* plain : {"my.env", ".envrc", "credentials.yaml", "secrets.yml", "key.txt", "pem"})
    EXPECT_FALSE(is_secret_looking_name(plain)) << plain;
  // SipHash-1-3 with zero keys over the length (8 bytes, little-endian) and
  // the bytes, as other implementations give it.
  EXPECT_EQ(text_hash("hello"), 9754003402134539932ull);
  EXPECT_EQ(text_hash(""), 13646096770106105413ull);
  EXPECT_EQ(text_hash("a longer text that spans words\n"), 10786949895633522363ull);
}

// A finished turn of several kinds of file, viewed through the companion
// stand-in's `ctx_read` on its service route.
struct ViewWorld {
  testing::StandinWorld w;
  testing::ReviewSandbox box;
  HostFileService& host_files = box.host_files;
  uint32_t n = 0;

  ViewWorld() {
    box.put("plain.txt", "one\n");
    box.put("masked.txt", "token=abc\nrest\n");
    box.put("refused.txt", "r\n");
    box.put(".env.local", "KEY=1\n");
    box.put("blob.bin", "text first\n");
    box.git("git add . && git commit -qm base");
    box.mark("s1", "start");
    box.put("plain.txt", "one\ntwo\n");
    box.put("masked.txt", "token=xyz\nrest\n");
    box.put("refused.txt", "r2\n");
    box.put(".env.local", "KEY=2\n");
    box.put("blob.bin", std::string("bin\0ary", 7));
    box.put("fresh.txt", "new   \n\n");
    box.touch("s1", {"plain.txt", "fresh.txt"});
    n = box.mark("s1", "end")["n"].get<uint32_t>();
  }
  void scenario(Json more) {
    Json s = {{"tool_calls", {{"project_root", true}}},
              {"code_tools", {{"withhold", {"masked.txt"}}, {"refuse", {{"refused.txt", "path: blocked by policy"}}}}}};
    for (auto& [k, v] : more.items()) s[k] = v;
    w.scenario(s);
  }
  Json view(const std::string& path) {
    auto v = turn_file_view(host_files, "s1", n, path);
    EXPECT_TRUE(v) << path << ": " << v.error();
    return v ? *v : Json();
  }
  size_t reads_of(const std::string& name) {
    size_t k = 0;
    for (const auto& e : w.log())
      if (e.value("code_tool", "") == "ctx_read" && e["arguments"].value("path", "").ends_with("/" + name)) ++k;
    return k;
  }
};

TEST(ReviewFileView, TextsAreShownOnlyAsTheCompanionLetsThemThrough) {
  HostFileService host_files;
  ViewWorld v;
  v.scenario({});
  ASSERT_TRUE(connect_service(true));

  Json plain = v.view("plain.txt");
  EXPECT_EQ(plain["own"], true);
  EXPECT_EQ(plain["ended"], true);
  EXPECT_EQ(plain["special"], false);
  EXPECT_EQ(plain["unchanged_since"], true);
  EXPECT_EQ(plain["abs"], v.box.root + "/plain.txt");
  EXPECT_EQ(plain["before"], (Json{{"text", "one\n"}}));
  EXPECT_EQ(plain["after"], (Json{{"text", "one\ntwo\n"}}));
  EXPECT_FALSE(plain.contains("hidden"));
  // Trailing white space the tool drops does not hide a text; a new file
  // has no before side.
  Json fresh = v.view("fresh.txt");
  EXPECT_TRUE(fresh["before"].is_null());
  EXPECT_EQ(fresh["after"], (Json{{"text", "new   \n\n"}}));

  EXPECT_EQ(v.view("masked.txt")["hidden"], std::string(kWithheldSentence));
  Json refused = v.view("refused.txt");
  EXPECT_EQ(refused["hidden"], std::string(kNotShownInProject));
  EXPECT_TRUE(refused["before"].is_null());
  // A secret-looking name: the worktree file is put to the tool, its texts
  // are withheld without asking.
  Json secret = v.view(".env.local");
  EXPECT_EQ(secret["hidden"], std::string(kWithheldSentence));
  EXPECT_EQ(v.reads_of(".env.local"), 1u);
  v.scenario({{"code_tools", {{"refuse", {{".env.local", "path: blocked by policy"}}}}}});
  EXPECT_EQ(v.view(".env.local")["hidden"], std::string(kNotShownInProject));
  Json blob = v.view("blob.bin");
  EXPECT_EQ(blob["before"], (Json{{"text", "text first\n"}}));
  EXPECT_EQ(blob["after"], (Json{{"binary", true}, {"size", 7}}));
  EXPECT_EQ(blob["own"], false);

  // The person edits the file after the turn.
  v.box.put("plain.txt", "mine\n");
  EXPECT_EQ(v.view("plain.txt")["unchanged_since"], false);
  EXPECT_EQ(turn_file_view(host_files, "s1", v.n, "../etc/passwd").error(), "not a path inside the worktree");
  // No check copy is left behind.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(v.box.review_folder / "check", ec) || !fs::exists(v.box.review_folder / "check"));
  // The copies' folder is the account's alone.
  EXPECT_EQ(fs::status(v.box.review_folder / "check").permissions(), fs::perms::owner_all);

  // With the service stopped, remembered verdicts still hold and a new
  // text asks for Ondrel to be started.
  v.scenario({{"daemon_no_start", true}});
  v.w.stop_daemon();
  forget_service_handle();
  v.box.put("plain.txt", "one\ntwo\n");
  const size_t asked = v.reads_of("plain.txt");
  EXPECT_EQ(v.view("plain.txt")["after"], (Json{{"text", "one\ntwo\n"}}));
  EXPECT_EQ(v.reads_of("plain.txt"), asked);
  v.box.mark("s1", "start");
  v.box.put("plain.txt", "one\nthree\n");
  v.box.touch("s1", {"plain.txt"});
  v.box.mark("s1", "end");
  auto last = v.box.index("s1").turns.back();
  auto changed = turn_file_view(host_files, "s1", last.n, "plain.txt");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["hidden"], std::string(kUncheckedSentence));
}

TEST(ReviewFileView, AServiceErrorWithholds) {
  ViewWorld v;
  v.scenario({{"code_tools", {{"service_error", "boom"}}}});
  ASSERT_TRUE(connect_service(true));
  Json plain = v.view("plain.txt");
  EXPECT_TRUE(plain.contains("hidden")) << plain.dump();
  EXPECT_TRUE(plain["before"].is_null());
}

TEST(ReviewFileView, LinksLargeFilesAndDeletedFiles) {
  HostFileService host_files;
  ViewWorld v;
  v.scenario({});
  ASSERT_TRUE(connect_service(true));
  v.box.put("big.txt", std::string(3'000'000, 'a'));
  v.box.mark("s1", "start");
  v.box.put("big.txt", std::string(3'000'001, 'b'));
  fs::create_symlink("plain.txt", v.box.repo / "link.txt");
  fs::remove(v.box.repo / "fresh.txt");
  v.box.touch("s1", {"big.txt", "link.txt", "fresh.txt"});
  const uint32_t n = v.box.mark("s1", "end")["n"].get<uint32_t>();
  auto view = [&](const std::string& path) {
    auto r = turn_file_view(host_files, "s1", n, path);
    EXPECT_TRUE(r) << path << ": " << r.error();
    return r ? *r : Json();
  };

  Json link = view("link.txt");
  EXPECT_EQ(link["special"], true);
  EXPECT_EQ(link["hidden"], std::string(kLinkOrSubmodule));
  EXPECT_TRUE(link["before"].is_null() && link["after"].is_null());

  // Too large to show: no question about the file, and nothing hidden.
  const size_t asked = v.reads_of("big.txt");
  Json big = view("big.txt");
  EXPECT_EQ(big["before"], (Json{{"too_large", true}, {"size", 3'000'000}}));
  EXPECT_EQ(big["after"], (Json{{"too_large", true}, {"size", 3'000'001}}));
  EXPECT_FALSE(big.contains("hidden")) << big.dump();
  EXPECT_EQ(v.reads_of("big.txt"), asked);

  // A deleted file: no after side; still absent, the worktree holds the
  // turn's version; made again, it does not.
  Json gone = view("fresh.txt");
  EXPECT_TRUE(gone["after"].is_null());
  EXPECT_EQ(gone["before"], (Json{{"text", "new   \n\n"}}));
  EXPECT_EQ(gone["unchanged_since"], true);
  v.box.put("fresh.txt", "again\n");
  EXPECT_EQ(view("fresh.txt")["unchanged_since"], false);
}

}  // namespace
}  // namespace ondrel::review
