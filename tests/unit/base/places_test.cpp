/*
 * Checks how host names and user folders are worked out from text and environment variables. Host
 * input is either this computer, a named host or a refusal. The folder tests set HOME and the XDG
 * variables with guards, or pass a lookup or map instead, and compare the resulting paths; for the
 * tea configuration, real files in a sandbox are read as well.
 */
#include "base/places.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
using ondrel::testing::Sandbox;
namespace fs = std::filesystem;

TEST(HostArg, ThisComputerNamesAndRefusals) {
  using H = std::optional<std::string>;
  struct Case {
    H in;
    std::expected<H, std::string> out;
  };
  const std::string max(128, 'a');
  // An empty optional inside a success means this computer, so it must stay distinct from the
  // error that refuses a name.
  const std::expected<H, std::string> local = H{};
  const auto invalid = std::unexpected(std::string("invalid host"));
  // Surrounding blanks, Unicode ones included, are trimmed before the text is judged, so blanks
  // alone count as local. The match is case-sensitive: "Local" is a host name. 128 characters pass
  // and 129 do not.
  Case cases[] = {
      {std::nullopt, local},
      {"", local},
      {"  \t ", local},
      {"local", local},
      {" local\n", local},
      {"\u3000local\u00a0", local},
      {"Local", H("Local")},
      {"dev@build-1.example.com", H("dev@build-1.example.com")},
      {"  my_host  ", H("my_host")},
      {max, H(max)},
      {max + "a", invalid},
      {"-oProxyCommand=x", invalid},
      {"host:22", invalid},
      {"my host", invalid},
      {"a;b", invalid},
      {"h\u00f6st", invalid},
      {"a/b", invalid},
      {"$x", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host_arg(c.in), c.out) << c.in.value_or("<none>");
}

TEST(UserFolders, HomeDownloadsAndConfigCandidates) {
  {
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(home_dir_or_root(), "/");
    // The expected value asks the disk, since a machine may really have /Downloads.
    EXPECT_EQ(downloads_dir(), fs::is_directory("/Downloads") ? "/Downloads" : "/");
  }
  {
    // Set but empty differs from unset: the empty string comes back, not "/".
    EnvGuard home("HOME", "");
    EXPECT_EQ(home_dir_or_root(), "");
  }
  Sandbox sb;
  const fs::path& dir = sb.root;
  {
    EnvGuard home("HOME", dir.string());
    // Until Downloads exists, the home folder itself is the answer.
    EXPECT_EQ(downloads_dir(), dir.string());
    fs::create_directories(dir / "Downloads");
    EXPECT_EQ(downloads_dir(), (dir / "Downloads").string());
  }
  auto lookup = [](std::map<std::string, std::string> m) {
    // The map is captured by copy, so the returned lambda stays valid after the argument is gone.
    return [m](std::string_view n) -> std::optional<std::string> {
      auto it = m.find(std::string(n));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(user_config_dir("tea", lookup({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            (std::vector<std::string>{"/x/tea", "/h/Library/Application Support/tea", "/h/.config/tea"}));
  // An empty XDG_CONFIG_HOME still gives a candidate and a missing HOME acts as empty, so all
  // three paths are relative. Left out altogether, as in the next case, XDG_CONFIG_HOME gives
  // none.
  EXPECT_EQ(user_config_dir("tea", lookup({{"XDG_CONFIG_HOME", ""}})),
            (std::vector<std::string>{"tea", "Library/Application Support/tea", ".config/tea"}));
  EXPECT_EQ(user_config_dir("glab-cli", lookup({{"HOME", "/h/"}})),
            (std::vector<std::string>{"/h/Library/Application Support/glab-cli", "/h/.config/glab-cli"}));

  sb.write("xdg/tea/config.yml", "first");
  sb.write(".config/tea/config.yml", "second");
  fs::create_directories(dir / "Library/Application Support/tea/config.yml");  // a folder: skipped
  std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", (dir / "xdg").string()}, {"HOME", dir.string()}};
  // Files are joined by a newline in candidate order, the XDG one first.
  EXPECT_EQ(read_tea_config(env), "first\nsecond");
  EnvGuard home("HOME", dir.string());
  // With an empty map the process's own HOME is used; unsetting this keeps the machine's setting
  // from adding a candidate.
  EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(read_tea_config(std::map<std::string, std::string>{}), "second");
}

TEST(UserFolders, TheDataFolderTakesOnlyAnAbsoluteReadableXdgDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;
  };
  // A relative, empty or invalid UTF-8 XDG value is passed over for .local/share under the home.
  // An absolute one wins even when HOME is unusable, as the last row shows.
  for (const auto& c : std::vector<Case>{{"/x/data", "/h", "/x/data/com.ondrel.workspace"},
                                         {"relative/data", "/h", "/h/.local/share/com.ondrel.workspace"},
                                         {"", "/h", "/h/.local/share/com.ondrel.workspace"},
                                         {"/bad\xff", "/h", "/h/.local/share/com.ondrel.workspace"},
                                         {std::nullopt, "/h", "/h/.local/share/com.ondrel.workspace"},
                                         // A home that is not valid text is no home: the root's is used.
                                         {std::nullopt, "/home/bad\xff", "/.local/share/com.ondrel.workspace"},
                                         {std::nullopt, std::nullopt, "/.local/share/com.ondrel.workspace"},
                                         {"/x/data", "/home/bad\xff", "/x/data/com.ondrel.workspace"}}) {
    EnvGuard home("HOME", c.home);
    EnvGuard xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(app_data_dir().string(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}
