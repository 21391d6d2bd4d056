#include "features/attach/session_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/attach/companion_locate.hpp"
#include "features/attach/project_root.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

namespace {

// A main checkout "<root>/src/app" with a linked worktree
// "<root>/src/app-wt/task-12", laid out as git lays them out.
struct Checkouts {
  Sandbox sb;
  fs::path app = sb.mkdir("src/app"), wt = sb.mkdir("src/app-wt/task-12");
  Checkouts() {
    sb.mkdir("src/app/.git/worktrees/task-12");
    sb.write("src/app/.git/worktrees/task-12/commondir", "../..\n");
    sb.write("src/app-wt/task-12/.git", "gitdir: " + (app / ".git/worktrees/task-12").string() + "\n");
  }
};

void make_executable(const fs::path& p) {
  write_text(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(SessionIdentity, IdRuleAllowsColonAndNamesFollowTheRegistry) {
  for (const char* id : {"", "a b", "a/b"}) EXPECT_TRUE(session_identity_env(id).empty()) << id;
  EXPECT_TRUE(session_identity_env(std::string(129, 'a')).empty());
  EXPECT_EQ(session_identity_env(std::string(128, 'a')).size(), 1u);

  const std::string id = "a1b2-c3.d4:e5_f6";
  set_session_name(id, "");
  EXPECT_EQ(session_identity_env(id), (EnvPairs{{"ONDREL_SESSION_ID", id}}));
  set_session_name(id, "  build  ");
  EXPECT_EQ(session_identity_env(id), (EnvPairs{{"ONDREL_SESSION_ID", id}, {"ONDREL_SESSION_NAME", "build"}}));

  // Each of these removes the stored name.
  for (std::string bad : {std::string("   "), std::string(129, 'x'), std::string("a\tb")}) {
    set_session_name(id, "kept");
    set_session_name(id, bad);
    EXPECT_EQ(session_display_name(id), std::nullopt) << bad;
  }
  set_session_name(id, std::string(128, 'x'));
  EXPECT_EQ(session_display_name(id), std::string(128, 'x'));
  set_session_name("a/b", "name");
  EXPECT_EQ(session_display_name("a/b"), std::nullopt);
}

TEST(SessionIdentity, RolesAndMerge) {
  struct Case {
    std::optional<std::string> role;
    bool queen;
    const char* agent_role;
  } cases[] = {
      {" planner ", false, "planner"},
      {"reviewer", false, "worker"},
      {"coder", false, "worker"},
      {"queen", false, "worker"},
      {"Reviewer", false, "Reviewer"},
      {"ux.design", false, "worker"},
      {std::string(65, 'a'), false, "worker"},
      {std::nullopt, false, "worker"},
      {"reviewer", true, "queen"},
  };
  for (const auto& c : cases) {
    auto env = session_role_env(std::nullopt, c.role, c.queen).env;
    EnvPairs want{{"ONDREL_AGENT_ROLE", c.agent_role}};
    if (!c.queen) want.emplace_back("ONDREL_ROLE", "coder");
    EXPECT_EQ(env, want) << c.role.value_or("(none)");
  }
  EnvPairs list{{"A", "1"}, {"B", "2"}};
  merge_env_vars(list, {{"B", "3"}, {"C", "4"}, {"A", "5"}});
  EXPECT_EQ(list, (EnvPairs{{"A", "5"}, {"B", "3"}, {"C", "4"}}));
}

TEST(SessionIdentity, ProjectRootIsTheMainCheckoutAndHomeHasNone) {
  Checkouts c;
  c.sb.set_env("HOME", c.sb.mkdir("home").string());
  c.sb.set_env("PATH", c.sb.mkdir("empty-bin").string());
  auto r = session_role_env(c.wt.string(), std::nullopt, false);
  EXPECT_EQ(r.project_root, c.app.string());
  EXPECT_EQ(r.env.back(), (std::pair<std::string, std::string>{"ONDREL_PROJECT_ROOT", c.app.string()}));
  EXPECT_TRUE(r.created_markers.empty()) << "no companion, no marker";

  auto home = session_role_env(c.sb.path("home").string(), std::nullopt, false);
  EXPECT_EQ(home.project_root, std::nullopt);
  EXPECT_EQ(home.env.size(), 2u);
}

TEST(SessionIdentity, CompanionPresentPlantsOneMarker) {
  Sandbox sb;
  sb.set_env("HOME", sb.mkdir("home").string());
  make_executable(sb.path("bin/ondrel"));
  sb.set_env("PATH", sb.path("bin").string());
  auto folder = sb.mkdir("home/work/plain");
  auto first = session_role_env(folder.string(), std::nullopt, false);
  EXPECT_EQ(first.created_markers, (std::vector<std::string>{(folder / ".ondrel.toml").string()}));
  EXPECT_TRUE(session_role_env(folder.string(), std::nullopt, false).created_markers.empty());
}

TEST(MainCheckout, Cases) {
  Checkouts c;
  c.sb.set_env("HOME", c.sb.mkdir("home").string());
  auto excluded = non_project_folders();
  EXPECT_EQ(main_checkout_of(c.wt.string(), excluded), c.app.string());
  EXPECT_EQ(main_checkout_of("  " + c.app.string() + "  ", excluded), c.app.string());
  EXPECT_EQ(main_checkout_of("~/src/app", excluded), std::nullopt);
  EXPECT_EQ(main_checkout_of(c.sb.write("file", "x").string(), excluded), std::nullopt);
  EXPECT_EQ(main_checkout_of(c.sb.path("home").string(), excluded), std::nullopt);
  EXPECT_EQ(main_checkout_of("/tmp", excluded), std::nullopt);
  EXPECT_EQ(main_checkout_of(c.sb.path("src/app-wt").string(), excluded), c.sb.path("src/app-wt").string());
  fs::create_directory_symlink(c.app, c.sb.path("current"));
  EXPECT_EQ(main_checkout_of(c.sb.path("current").string(), excluded), c.app.string());

  // A worktree of another repository, or a plain clone, stays itself.
  auto other = c.sb.mkdir("src/app-wt/other");
  c.sb.mkdir("elsewhere/.git/worktrees/other");
  c.sb.write("elsewhere/.git/worktrees/other/commondir", "../..");
  c.sb.write("src/app-wt/other/.git", "gitdir: " + c.sb.path("elsewhere/.git/worktrees/other").string());
  EXPECT_EQ(main_checkout_of(other.string(), excluded), other.string());
  auto clone = c.sb.mkdir("src/app-wt/clone/.git").parent_path();
  EXPECT_EQ(main_checkout_of(clone.string(), excluded), clone.string());
  // A folder named "-wt" holds no worktrees, even of the repository beside it.
  auto short_name = c.sb.mkdir("r/-wt/a");
  c.sb.mkdir("r/.git/worktrees/a");
  c.sb.write("r/.git/worktrees/a/commondir", "../..");
  c.sb.write("r/-wt/a/.git", "gitdir: " + c.sb.path("r/.git/worktrees/a").string());
  EXPECT_EQ(main_checkout_of(short_name.string(), excluded), short_name.string());
  // A ".git" or "commondir" that is not UTF-8 text cannot be read as text.
  auto bad_git = c.sb.mkdir("src/app-wt/bad-git");
  c.sb.mkdir("src/app/.git/worktrees/bad\xff");
  c.sb.write("src/app/.git/worktrees/bad\xff/commondir", "../..");
  c.sb.write("src/app-wt/bad-git/.git", "gitdir: " + (c.app / ".git/worktrees/bad\xff").string());
  EXPECT_EQ(main_checkout_of(bad_git.string(), excluded), bad_git.string());
  auto bad_common = c.sb.mkdir("src/app-wt/bad-common");
  c.sb.mkdir("src/app/.git/worktrees/bad-common");
  c.sb.mkdir("src/app/.git/worktrees/step\xff");
  c.sb.write("src/app/.git/worktrees/bad-common/commondir", "../step\xff/../..");
  c.sb.write("src/app-wt/bad-common/.git", "gitdir: " + (c.app / ".git/worktrees/bad-common").string());
  EXPECT_EQ(main_checkout_of(bad_common.string(), excluded), bad_common.string());
}

TEST(NonProjectFolders, Cases) {
  Sandbox sb;
  sb.set_env("HOME", "/home/user");
  sb.set_env("ONDREL_DATA_DIR", "/data/ondrel");
  auto excluded = non_project_folders();
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/", true},
      {"", true},
      {"app", false},  // a relative name has a parent: the empty path
      {"/home", true},
      {"/home/user", true},
      {"/home/user/app", false},
      {"/Volumes/Data", true},
      {"/Volumes/Data/app", false},
      {"/tmp/", true},
      {"/tmp/app", false},
      {"/home/user/.claude", true},
      {"/home/user/.claude/projects", true},
      {"/home/user/.claude/worktrees/feature-x", false},
      {"/home/user/.claude/worktrees/", true},
      {"/home/user/.claudette", false},
      {"/home/user/.config/ondrel", true},
      {"/data/ondrel", true},
      {"/data/ondrel/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_project_folder(excluded, c.path), c.excluded) << c.path;
  sb.set_env("ONDREL_DATA_DIR", "");
  excluded = non_project_folders();
  EXPECT_FALSE(is_non_project_folder(excluded, "/data/ondrel"));
  // A ".." is a component of its own: a folder that does not resolve, kept as
  // given, excludes that path and not the folder it would lead to.
  sb.set_env("ONDREL_DATA_DIR", "/data/gone/../app");
  excluded = non_project_folders();
  EXPECT_TRUE(is_non_project_folder(excluded, "/data/gone/../app/"));
  EXPECT_FALSE(is_non_project_folder(excluded, "/data/app"));

  // Folder names that are not UTF-8 count as set, with their bytes as given.
  sb.set_env("HOME", "/home/\xffuser");
  sb.set_env("ONDREL_DATA_DIR", "/data/\xff");
  sb.set_env("TMPDIR", "/scratch/\xff");
  excluded = non_project_folders();
  for (const char* path : {"/home/\xffuser", "/home/\xffuser/.cache/ondrel", "/data/\xff", "/scratch/\xff"})
    EXPECT_TRUE(is_non_project_folder(excluded, path)) << path;
  EXPECT_FALSE(is_non_project_folder(excluded, "/home/\xffuser/app"));
}

TEST(ProjectMarker, PlantedOnlyWhereNoMarkerIsFound) {
  Checkouts c;
  c.sb.set_env("HOME", c.sb.mkdir("home").string());
  // A Makefile in the home folder does not make a subfolder a project.
  c.sb.write("home/Makefile", "");
  auto sub = c.sb.mkdir("home/sub");
  EXPECT_EQ(attach_project_root(sub), (std::vector<std::string>{(sub / ".ondrel.toml").string()}));
  EXPECT_TRUE(attach_project_root(sub).empty());
  EXPECT_TRUE(attach_project_root(c.sb.path("home")).empty());
  c.sb.write("home/rust/Cargo.toml", "");
  EXPECT_TRUE(attach_project_root(c.sb.path("home/rust")).empty());
  EXPECT_TRUE(attach_project_root(c.sb.mkdir("home/rust/.git/hooks")).empty());
  // Both the worktree and its main checkout hold ".git".
  EXPECT_TRUE(attach_project_root(c.wt).empty());
}

TEST(CompanionLookup, FirstExecutableInOrder) {
  Sandbox sb;
  sb.mkdir("a/ondrel");                  // a folder named like the program
  sb.write("b/ondrel", "not runnable");  // no execute bit
  make_executable(sb.path("c/ondrel"));
  make_executable(sb.path("home/.cargo/bin/ondrel"));
  EXPECT_EQ(first_executable_in({sb.path("a"), sb.path("b"), sb.path("c")}, {"ondrel"}), sb.path("c/ondrel").string());
  EXPECT_EQ(first_executable_in({sb.path("a")}, {"ondrel"}), std::nullopt);

  sb.set_env("HOME", sb.path("home").string());
  sb.set_env("PATH", sb.path("a").string() + ":" + sb.path("b").string());
  EXPECT_EQ(find_ondrel_cli(), sb.path("home/.cargo/bin/ondrel").string());
  sb.set_env("PATH", sb.path("c").string());
  EXPECT_EQ(find_ondrel_cli(), sb.path("c/ondrel").string());

  // HOME and PATH are folders as their bytes stand, UTF-8 or not.
  make_executable(sb.path("d\xff/ondrel"));
  make_executable(sb.path("home\xff/.local/bin/ondrel"));
  sb.set_env("PATH", sb.path("d\xff").string());
  EXPECT_EQ(find_ondrel_cli(), sb.path("d\xff/ondrel").string());
  sb.set_env("PATH", sb.path("a").string());
  sb.set_env("HOME", sb.path("home\xff").string());
  EXPECT_EQ(find_ondrel_cli(), sb.path("home\xff/.local/bin/ondrel").string());
}
