// A project folder's share identity on real folders and with git: what is
// recognised, what is refused, and the id file written once.
#include "features/stop_sharing/share_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "app/dispatch.hpp"
#include "app/registration.hpp"
#include "base/process.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  ASSERT_TRUE(process::run(process::Command::argv("git", args))->success());
}

TEST(ShareIdentity, RecognisedFolders) {
  testing::Sandbox box;
  fs::path home = box.mkdir("home");
  fs::path plain = box.mkdir("home/plain");
  EXPECT_FALSE(has_share_identity(plain.string()));
  box.write("home/deep/package.json", "{}");
  fs::path deep = box.mkdir("home/deep/a/b");
  EXPECT_TRUE(has_share_identity(deep.string()));
  EXPECT_TRUE(give_share_identity(deep.string(), home.string()));
  EXPECT_FALSE(fs::exists(deep / ".ondrel-id"));
  box.write("home/sln/x.sln", "");
  EXPECT_TRUE(has_share_identity(box.mkdir("home/sln/in").string()));

  fs::path repo = box.mkdir("home/repo");
  git(repo, {"init", "-q"});
  fs::path inner = box.mkdir("home/repo/sub");
  EXPECT_FALSE(has_share_identity(inner.string()));
  EXPECT_EQ(give_share_identity(inner.string(), home.string()).error(), "inside");
  git(repo, {"remote", "add", "origin", "https://example.org/r.git"});
  EXPECT_TRUE(has_share_identity(inner.string()));
  EXPECT_FALSE(has_share_identity((box.root / "missing").string()));
}

TEST(ShareIdentity, GivesAnIdOnceAndRefusesWhatItMustNot) {
  testing::Sandbox box;
  fs::path home = box.mkdir("home");
  fs::path proj = box.mkdir("home/proj");
  ASSERT_TRUE(give_share_identity(proj.string(), home.string()));
  std::string id = testing::read_text(proj / ".ondrel-id");
  ASSERT_EQ(id.size(), 33u);
  EXPECT_TRUE(is_share_id(id));
  EXPECT_EQ(id.back(), '\n');
  ASSERT_TRUE(give_share_identity(proj.string(), home.string()));
  EXPECT_EQ(testing::read_text(proj / ".ondrel-id"), id);
  EXPECT_TRUE(has_share_identity(proj.string()));
  for (const auto& e : fs::directory_iterator(proj)) EXPECT_EQ(e.path().filename(), ".ondrel-id") << "left behind";

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* refusal;
  };
  const Case cases[] = {
      {"upper-case id",
       [&] {
         box.write("home/u/.ondrel-id", std::string(32, 'A') + "\n");
         return box.root / "home/u";
       },
       "taken"},
      {"link",
       [&] {
         fs::create_directories(box.root / "home/l");
         fs::create_symlink(proj / ".ondrel-id", box.root / "home/l/.ondrel-id");
         return box.root / "home/l";
       },
       "taken"},
      {"folder", [&] { return box.mkdir("home/f/.ondrel-id").parent_path(); }, "taken"},
      {"home", [&] { return home; }, "broad"},
      {"top", [&] { return fs::path("/"); }, "broad"},
      {"above home", [&] { return box.root; }, "broad"},
      {"missing", [&] { return box.root / "home/nope"; }, "missing"},
      {"relative", [&] { return fs::path("home/proj2"); }, "missing"},
      {"inside a build",
       [&] {
         box.write("home/mk/Makefile", "");
         return box.mkdir("home/mk/sub");
       },
       "inside"},
  };
  for (const auto& c : cases) {
    fs::path folder = c.make();
    auto r = give_share_identity(folder.string(), home.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
  }
  // A folder that cannot be written: "write: " and nothing left behind.
  fs::path ro = box.mkdir("home/ro");
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = give_share_identity(ro.string(), home.string());
  fs::permissions(ro, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
    EXPECT_TRUE(fs::is_empty(ro));
  }
}

TEST(ShareIdentity, Commands) {
  testing::Sandbox box;
  fs::path home = box.mkdir("home");
  box.set_env("HOME", home.string());
  fs::path proj = box.mkdir("home/p");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "stop_sharing"));
  EXPECT_EQ(testing::call_command(d, "share_identity", {{"root", proj.string()}}).value(), Json(false));
  EXPECT_EQ(testing::call_command(d, "share_give_id", {{"root", proj.string()}}).value(), Json(nullptr));
  EXPECT_EQ(testing::call_command(d, "share_identity", {{"root", proj.string()}}).value(), Json(true));
  auto broad = testing::call_command(d, "share_give_id", {{"root", home.string()}});
  EXPECT_FALSE(broad.ok);
  EXPECT_EQ(broad.text, "broad");
}

}  // namespace
}  // namespace ondrel
