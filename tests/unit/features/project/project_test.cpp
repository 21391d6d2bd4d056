#include "features/project/project.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

void git(const fs::path& dir, const std::string& args) {
  auto r = process::run(
      process::Command::shell("git -C " + process::shell_quote(dir.string()) +
                              " -c user.email=t@example.com -c user.name=t -c init.defaultBranch=main " + args));
  ASSERT_TRUE(r && r->success()) << args << ": " << (r ? r->err : r.error());
}

}  // namespace

TEST(ProjectRoots, MainWorkTreeOfAFolder) {
  Sandbox s;
  auto repo = s.root / "repo";
  fs::create_directories(repo / "sub");
  git(repo, "init -q");
  git(repo, "commit -q --allow-empty -m one");
  git(repo, "worktree add -q " + (s.root / "linked").string() + " -b feature");
  fs::create_directories(s.root / "plain");
  git(s.root, "init -q --bare bare.git");

  EXPECT_EQ(git_common_dir_root((s.root / "missing").string()), "-");
  s.write("file", "x");
  EXPECT_EQ(git_common_dir_root((s.root / "file").string()), "-");
  EXPECT_EQ(git_common_dir_root((s.root / "plain").string()), std::nullopt);
  EXPECT_EQ(git_common_dir_root((repo / "sub").string()), repo.string());
  EXPECT_EQ(git_common_dir_root((s.root / "linked").string()), repo.string());
  EXPECT_EQ(git_common_dir_root((s.root / "bare.git").string()), std::nullopt);

  auto tops = git_toplevels({(repo / "sub").string(), (s.root / "plain").string(), (s.root / "linked").string()});
  ASSERT_EQ(tops.size(), 3u);
  EXPECT_EQ(tops[0], repo.string());
  EXPECT_EQ(tops[1], std::nullopt);
  EXPECT_EQ(tops[2], (s.root / "linked").string());
  // A NUL byte names no folder, not the shorter path before it.
  EXPECT_EQ(git_toplevels({(repo / "sub").string() + std::string("\0x", 2)})[0], std::nullopt);

  auto facts = project_facts(repo.string());
  EXPECT_TRUE(facts.exists);
  EXPECT_TRUE(facts.repo);
  EXPECT_EQ(facts.branch, "main");
  EXPECT_EQ(facts.worktrees, 1u);
  EXPECT_EQ(facts.worktree_paths, (std::vector<std::string>{repo.string(), (s.root / "linked").string()}));
  EXPECT_EQ(facts.to_json().dump(), R"({"exists":true,"repo":true,"branch":"main","worktrees":1,"worktree_paths":[")" +
                                        repo.string() + R"(",")" + (s.root / "linked").string() + R"("]})");

  git(repo, "checkout -q --detach");
  EXPECT_EQ(project_facts(repo.string()).branch, std::nullopt);
  auto plain = project_facts((s.root / "plain").string());
  EXPECT_TRUE(plain.exists);
  EXPECT_FALSE(plain.repo);
  // A NUL byte names no folder, even when the path before it is a repository.
  for (const auto& gone : {(s.root / "gone").string(), repo.string() + std::string("\0x", 2)})
    EXPECT_EQ(project_facts(gone).to_json().dump(),
              R"({"exists":false,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[]})");
}

TEST(ProjectMarker, WhenAFolderGetsOne) {
  Sandbox s;
  const fs::path home = s.root / "home";
  fs::create_directories(home);
  const std::string h = home.string();
  auto dir = [&](const std::string& rel) {
    fs::create_directories(home / rel);
    return (home / rel).string();
  };

  // A plain empty folder gets a 33-byte marker and nothing else.
  auto fresh = dir("fresh");
  EXPECT_EQ(give_project_id(fresh, h), std::nullopt);
  ASSERT_EQ(fs::file_size(fs::path(fresh) / ".ondrel-id"), 33u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fresh)) ++entries;
  EXPECT_EQ(entries, 1u);
  std::ifstream f(fs::path(fresh) / ".ondrel-id");
  std::string id;
  f >> id;
  EXPECT_TRUE(is_project_marker(id));
  // A second call keeps it.
  EXPECT_EQ(give_project_id(fresh, h), std::nullopt);

  struct Case {
    std::string what, marker;
    std::optional<std::string> answer;
  } markers[] = {
      {"upper", std::string(32, 'A') + "\n", "taken"},
      {"short", std::string(31, 'a') + "\n", "taken"},
      {"valid", std::string(32, 'a') + "\n", std::nullopt},
  };
  for (const auto& c : markers) {
    auto d = dir(c.what);
    write_text(fs::path(d) / ".ondrel-id", c.marker);
    EXPECT_EQ(give_project_id(d, h), c.answer) << c.what;
  }
  auto linked = dir("linked");
  fs::create_symlink(fs::path(fresh) / ".ondrel-id", fs::path(linked) / ".ondrel-id");
  EXPECT_EQ(give_project_id(linked, h), "taken");
  EXPECT_EQ(give_project_id(fresh + std::string("\0x", 2), h), "missing");

  // Already recognisable: nothing is written.
  auto cargo = dir("cargo");
  write_text(fs::path(cargo) / "Cargo.toml", "");
  auto below_pkg = dir("pkg/deep/er");
  write_text(home / "pkg/package.json", "{}");
  auto sln = dir("sln");
  write_text(fs::path(sln) / "App.sln", "");
  for (const auto& d : {cargo, below_pkg, sln}) {
    EXPECT_EQ(give_project_id(d, h), std::nullopt) << d;
    EXPECT_FALSE(fs::exists(fs::path(d) / ".ondrel-id")) << d;
  }
  auto dot_sln = dir("dotsln");
  write_text(fs::path(dot_sln) / ".sln", "");
  EXPECT_EQ(give_project_id(dot_sln, h), std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(dot_sln) / ".ondrel-id"));  // ".sln" has no extension
  // Any entry counts, a folder too: one named like a build file above, or
  // one with the extension "sln".
  auto kts = dir("kts/below");
  fs::create_directories(home / "kts/settings.gradle.kts");
  auto sln_folder = dir("slnfolder");
  fs::create_directories(home / "slnfolder/x.sln");
  for (const auto& d : {kts, sln_folder}) {
    EXPECT_EQ(give_project_id(d, h), std::nullopt) << d;
    EXPECT_FALSE(fs::exists(fs::path(d) / ".ondrel-id")) << d;
  }
  // A folder that cannot be written says so.
  if (::geteuid() != 0) {
    auto ro = dir("ro");
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = give_project_id(ro, h);
    EXPECT_EQ(refused, "Permission denied (os error 13)");
    fs::permissions(ro, fs::perms::owner_all);
  }

  EXPECT_EQ(give_project_id("relative/folder", h), "missing");
  EXPECT_EQ(give_project_id((home / "nope").string(), h), "missing");
  EXPECT_EQ(give_project_id(h, h), "broad");
  EXPECT_EQ(give_project_id(s.root.string(), h), "broad");
  EXPECT_EQ(give_project_id("/", h), "broad");

  auto inside = dir("repo/src/part");
  fs::create_directories(home / "repo/.git");
  EXPECT_EQ(give_project_id(inside, h), "inside");
  auto make_inside = dir("mk/a");
  write_text(home / "mk/Makefile", "");
  EXPECT_EQ(give_project_id(make_inside, h), "inside");
  // Project files right in the home folder do not make its folders "inside".
  write_text(home / "Makefile", "");
  EXPECT_EQ(give_project_id(dir("top"), h), std::nullopt);
}

// A bare main repository and a worktree whose folder was removed: both are
// counted, neither is offered as a place to work.
TEST(ProjectWorktrees, BareMainAndPrunableWorktrees) {
  Sandbox s;
  auto seed = s.root / "seed";
  fs::create_directories(seed);
  git(seed, "init -q");
  git(seed, "commit -q --allow-empty -m one");
  git(s.root, "clone -q --bare seed main.git");
  auto bare = s.root / "main.git";
  git(bare, "worktree add -q " + (s.root / "one").string() + " -b one");
  git(bare, "worktree add -q " + (s.root / "two").string() + " -b two");
  auto facts = project_facts((s.root / "one").string());
  EXPECT_EQ(facts.worktrees, 2u);
  EXPECT_EQ(facts.branch, "one");
  EXPECT_EQ(facts.worktree_paths, (std::vector<std::string>{(s.root / "one").string(), (s.root / "two").string()}));

  fs::remove_all(s.root / "two");
  facts = project_facts((s.root / "one").string());
  EXPECT_EQ(facts.worktrees, 2u);
  EXPECT_EQ(facts.worktree_paths, (std::vector<std::string>{(s.root / "one").string()}));

  struct Case {
    const char* listing;
    std::vector<std::string> paths;
  } cases[] = {
      // The listing as git words it, with a reason after "prunable" and CR LF.
      {"worktree /a\nbare\n\nworktree /b\r\nHEAD 1\r\nprunable gitdir file points "
       "nowhere\n\nworktree /c\nHEAD 2\nbranch refs/heads/c\n\nnot a block\n",
       {"/c"}},
      // A folder name may end in a blank: only the line break ends the line.
      {"worktree /a/wt \nHEAD 1\n", {"/a/wt "}},
      // Lines are recognised trimmed: a folder name holding a line break
      // can give git's listing an indented "bare" line of its own.
      {"worktree /c\n  bare", {}},
      {"worktree /c\nHEAD 1\n\tprunable gone\n", {}},
      {" worktree /d\nHEAD 1", {"/d"}},
      {"  \nworktree /b", {"/b"}},
      {"worktree  \nHEAD 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_worktree_paths(c.listing), c.paths) << c.listing;
  EXPECT_EQ(linked_worktree_count("worktree /a\nworktree\nworktree \r\nworktree /b\n"), 2u);
  EXPECT_EQ(linked_worktree_count(""), 0u);
}
