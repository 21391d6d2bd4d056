#include "features/companion/client/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/companion/client/data_dir.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;
using testing::write_text;

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  write_text(path, "#!/bin/sh\n");
  fs::permissions(path, perms, fs::perm_options::replace);
}

TEST(ProgramSearch, OrderRulesAndCandidates) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  fs::path login = root / "login", proc = root / "proc", home = root / "home";
  make_program(login / "ondrel");
  make_program(proc / "ondrel");
  // Login PATH first, then the process PATH.
  EXPECT_EQ(find_program("ondrel", {login.string(), proc.string(), std::nullopt, false}), (login / "ondrel").string());
  // A relative or empty entry is never searched.
  EXPECT_EQ(find_program("ondrel", {"::bin:./tools", proc.string(), std::nullopt, false}), (proc / "ondrel").string());
  // The first regular file wins, with or without its execute bit, unless
  // the search asks for one.
  fs::permissions(login / "ondrel", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(find_program("ondrel", {login.string(), proc.string(), std::nullopt, false}), (login / "ondrel").string());
  EXPECT_EQ(find_program("ondrel", {login.string(), proc.string(), std::nullopt, false, true}),
            (proc / "ondrel").string());
  // A link to a program counts; a folder of that name does not.
  fs::path linked = root / "linked", folder = root / "folder";
  fs::create_directories(linked);
  fs::create_symlink(proc / "ondrel", linked / "ondrel");
  fs::create_directories(folder / "ondrel");
  EXPECT_EQ(find_program("ondrel", {folder.string() + ":" + linked.string(), std::nullopt, std::nullopt, false}),
            (linked / "ondrel").string());
  // The home folders come after the PATH, and only for an absolute HOME.
  make_program(home / ".cargo/bin/ondrel");
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, home.string(), false}),
            (home / ".cargo/bin/ondrel").string());
  make_program(home / ".local/bin/ondrel");
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, home.string(), false}),
            (home / ".local/bin/ondrel").string());
  EXPECT_EQ(find_program("ondrel", {folder.string(), std::nullopt, "relative/home", false}), std::nullopt);
  // Without any PATH the fixed list is searched.
  EXPECT_EQ(find_program("env", {std::nullopt, std::nullopt, std::nullopt, false}), "/usr/bin/env");
  // A managed device prefers root's own copy; a link there is refused.
  make_program(proc / "env");
  EXPECT_EQ(find_program("env", {proc.string(), std::nullopt, std::nullopt, true}), "/usr/bin/env");
  EXPECT_EQ(find_program("env", {proc.string(), std::nullopt, std::nullopt, false}), (proc / "env").string());
  if (fs::is_symlink("/usr/bin/sh")) {
    make_program(proc / "sh");
    EXPECT_EQ(find_program("sh", {proc.string(), std::nullopt, std::nullopt, true}), (proc / "sh").string());
  }
}

TEST(CompanionLookup, LoginPathFindsTheToolAndTheCacheFollowsIt) {
  StandinWorld w;
  auto found = locate_ondrel_program();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (w.bin / "ondrel").string());
  EXPECT_EQ(login_env_var("HOME"), w.home.string());
  // A variable set blank here is none, whatever the login shell says.
  w.set_env("ONDREL_DATA_DIR", "  ");
  EXPECT_EQ(login_env_var("ONDREL_DATA_DIR"), std::nullopt);
  w.set_env("ONDREL_DATA_DIR", " " + w.data.string() + " ");
  EXPECT_EQ(ondrel_data_dir(), w.data);
  EXPECT_EQ(ondrel_data_dir_lookup(), std::vector<fs::path>{w.data});

  w.uninstall();
  EXPECT_EQ(locate_ondrel_program(), std::nullopt);
  w.install();  // a failed search is not remembered
  EXPECT_EQ(locate_ondrel_program(), found);

  // A copy without its execute bit is still the one found (and cached);
  // starting it is what fails.
  w.uninstall();
  make_program(w.bin / "ondrel", fs::perms::owner_read | fs::perms::owner_write);
  forget_ondrel_location();
  EXPECT_EQ(locate_ondrel_program(), found);
  EXPECT_EQ(locate_ondrel_program(), found);
}

}  // namespace
}  // namespace ondrel
