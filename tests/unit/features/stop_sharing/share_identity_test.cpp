// A project folder's share identity on real folders and with git: what is
// recognised, and the id that the command gives a folder without one.
#include "features/stop_sharing/share_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "base/process.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// Runs git inside the folder by putting -C and its path before the arguments. A failed assertion
// returns from this helper and marks the test failed, but the calling test goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  ASSERT_TRUE(process::run(process::Command::argv("git", args))->success());
}

TEST(ShareIdentity, RecognisedFolders) {
  testing::Sandbox box;
  fs::path home = box.mkdir("home");
  fs::path plain = box.mkdir("home/plain");
  EXPECT_FALSE(has_share_identity(plain.string()));
  // The marker lies two levels above the folder asked about, so the search has to climb through
  // the parents.
  box.write("home/deep/package.json", "{}");
  fs::path deep = box.mkdir("home/deep/a/b");
  EXPECT_TRUE(has_share_identity(deep.string()));
  box.write("home/sln/x.sln", "");
  EXPECT_TRUE(has_share_identity(box.mkdir("home/sln/in").string()));

  fs::path repo = box.mkdir("home/repo");
  git(repo, {"init", "-q"});
  fs::path inner = box.mkdir("home/repo/sub");
  // A repository alone is not enough; the same folder is recognised once origin is set. Adding a
  // remote just writes configuration, so no network is needed.
  EXPECT_FALSE(has_share_identity(inner.string()));
  git(repo, {"remote", "add", "origin", "https://example.org/r.git"});
  EXPECT_TRUE(has_share_identity(inner.string()));
  EXPECT_FALSE(has_share_identity((box.root / "missing").string()));
}

TEST(ShareIdentity, Commands) {
  testing::Sandbox box;
  fs::path home = box.mkdir("home");
  // Makes the sandbox folder the home folder, so the last request below is refused as too broad.
  box.set_env("HOME", home.string());
  fs::path proj = box.mkdir("home/p");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "stop_sharing"));
  EXPECT_EQ(testing::call_command(d, "share_identity", {{"root", proj.string()}}).value(), Json(false));
  // The order matters: the folder has no identity before this call and has one after it, and
  // success is answered with null.
  EXPECT_EQ(testing::call_command(d, "share_give_id", {{"root", proj.string()}}).value(), Json(nullptr));
  EXPECT_EQ(testing::call_command(d, "share_identity", {{"root", proj.string()}}).value(), Json(true));
  auto broad = testing::call_command(d, "share_give_id", {{"root", home.string()}});
  EXPECT_FALSE(broad.ok);
  EXPECT_EQ(broad.text, "broad");
}

}  // namespace
}  // namespace ondrel
