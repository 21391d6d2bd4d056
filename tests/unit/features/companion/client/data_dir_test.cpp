/*
 * Walks the choice of the data folder through a sandbox that fills up step by step: an explicit
 * variable wins, then the layout setting, then the first known folder in use, and the shared data
 * folder is the fallback. Each step relies on the files written before it, so their order matters.
 * The lookup reads a map by reference and sees later changes at once.
 */
#include "features/companion/client/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(CompanionDataDir, ChoiceFollowsVariablesLayoutAndUse) {
  Sandbox sb;
  const auto& home = sb.root;
  std::map<std::string, std::string> env{{"HOME", home.string()}};
  VarLookup var = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");
  EXPECT_EQ(ondrel_data_dir_lookup(var),
            (std::vector<fs::path>{home / ".ondrel", home / ".config/ondrel", home / ".local/share/ondrel"}));
  fs::create_directories(home / ".ondrel/sessions");
  write_text(home / ".ondrel/stats.json", "");
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");  // empty: not in use
  write_text(home / ".config/ondrel/stats.json", "{}");
  EXPECT_EQ(ondrel_data_dir(var), home / ".config/ondrel");
  // Both folders are in use now, and the one earlier in the lookup list wins.
  write_text(home / ".ondrel/sessions/a", "x");
  EXPECT_EQ(ondrel_data_dir(var), home / ".ondrel");
  // Neither line switches the layout: the first has another key and the second uses single quotes.
  write_text(home / ".config/ondrel/layout.toml", "modes = \"xdg\"\nmode = 'xdg'\n");
  EXPECT_EQ(ondrel_data_dir(var), home / ".ondrel");
  // A comment line before the setting and a carriage return after it do no harm, and the setting
  // outranks .ondrel although that folder is in use.
  write_text(home / ".config/ondrel/layout.toml", "# x\nmode = \"xdg\"\r\n");
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");
  env["ONDREL_DATA_DIR"] = "/srv/o";
  EXPECT_EQ(ondrel_data_dir(var), "/srv/o");
  // With the variable set, the other folders are not even candidates.
  EXPECT_EQ(ondrel_data_dir_lookup(var), std::vector<fs::path>{"/srv/o"});
}

TEST(CompanionDataDir, WithoutHomeTheFoldersAreRelativeToTheWorkingFolder) {
  std::map<std::string, std::string> env;
  VarLookup var = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(ondrel_data_dir(var), fs::path(".local/share/ondrel"));
  EXPECT_EQ(ondrel_data_dir_lookup(var), (std::vector<fs::path>{".ondrel", ".config/ondrel", ".local/share/ondrel"}));
  env["XDG_DATA_HOME"] = "/x/data";
  EXPECT_EQ(ondrel_data_dir(var), fs::path("/x/data/ondrel"));
  // A relative home is used as it stands and not made absolute.
  env["HOME"] = "home";
  EXPECT_EQ(ondrel_data_dir_lookup(var).front(), fs::path("home/.ondrel"));
  env["ONDREL_DATA_DIR"] = "/srv/o";
  EXPECT_EQ(ondrel_data_dir(var), fs::path("/srv/o"));
}
