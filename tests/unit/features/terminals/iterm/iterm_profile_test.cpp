/*
 * Checks how an iTerm profile becomes the JSON settings the application uses: name, font, colours
 * and option keys. The first test goes through read_iterm_profile, with HOME in a sandbox and a
 * shell script in place of plutil, so the preferences file, the tool and its answers are each
 * controlled. The second hands JSON straight to import_iterm_profiles, which needs neither files
 * nor a tool. Both share kProfiles, whose default profile is deliberately not the first in the
 * list.
 */
#include "features/terminals/iterm/iterm_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::iterm;

namespace {

// Cursor Color lacks a component and Selection Color has a string for one, so both import as null.
// Foreground Color has no dark variant and falls back to its plain key.
const char* kProfiles = R"json([
  {"Guid": "first", "Name": "Plain"},
  {"Guid": "dflt", "Name": "Work", "Normal Font": " FiraCode-Retina 14 ",
   "Use Separate Colors for Light and Dark Mode": true,
   "Background Color": {"Red Component": 1, "Green Component": 1, "Blue Component": 1},
   "Background Color (Dark)": {"Red Component": 0.5, "Green Component": -0.3, "Blue Component": 1.2},
   "Foreground Color": {"Red Component": 0, "Green Component": 0, "Blue Component": 0},
   "Cursor Color": {"Red Component": 0, "Green Component": 0},
   "Selection Color": {"Red Component": "1", "Green Component": 0, "Blue Component": 0},
   "Ansi 3 Color": {"Red Component": 0.2, "Green Component": 0.4, "Blue Component": 0.6},
   "Option Key Sends": 2, "Right Option Key Sends": 1.0}
])json";

}  // namespace

TEST(ItermProfile, ReadsTheDefaultProfileThroughThePropertyListTool) {
  ondrel::testing::Sandbox sb;
  ondrel::testing::EnvGuard home("HOME", sb.root.string());
  // Neither the preferences nor the tool exists yet; the error must name the missing preferences.
  auto missing = read_iterm_profile(sb.path("plutil").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "iTerm's preferences weren't found on this computer.");

  sb.write("Library/Preferences/com.googlecode.iterm2.plist", "<plist/>");
  auto no_tool = read_iterm_profile(sb.path("no-such-plutil").string());
  ASSERT_FALSE(no_tool.has_value());
  EXPECT_TRUE(no_tool.error().starts_with("Couldn't read iTerm's profiles: ")) << no_tool.error();

  // A stand-in for the tool: the profiles, then the default profile's id.
  sb.write("profiles.json", kProfiles);
  // The script picks its answer by its second argument, the key asked for. It reads profiles.json
  // at each run, so rewriting that file changes the next answer. The spaces and newline around
  // dflt must be trimmed before the id can match.
  auto tool = sb.write(
      "plutil", "#!/bin/sh\ncase \"$2\" in\n  'New Bookmarks') cat '" + sb.path("profiles.json").string() +
                    "' ;;\n  'Default Bookmark Guid') printf ' dflt\\n' ;;\n  *) echo bad >&2; exit 1 ;;\nesac\n");
  ::chmod(tool.c_str(), 0755);
  auto p = read_iterm_profile(tool.string());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ((*p)["name"], "Work");
  EXPECT_EQ((*p)["fontPs"], "FiraCode-Retina");
  EXPECT_EQ((*p)["fontFamily"], "Fira Code");
  EXPECT_EQ((*p)["fontSize"], 14.0);
  // 0.5 * 255 = 127.5 rounds to 128 (80), -0.3 clamps to 00 and 1.2 clamps to ff.
  EXPECT_EQ((*p)["background"], "#8000ff") << "the dark variant, clamped and rounded";
  EXPECT_EQ((*p)["foreground"], "#000000") << "only the plain key";
  EXPECT_TRUE((*p)["cursor"].is_null());
  EXPECT_TRUE((*p)["selection"].is_null());
  // The list has 16 slots even though one colour is set; the others are null.
  EXPECT_EQ((*p)["ansi"].size(), 16u);
  EXPECT_EQ((*p)["ansi"][3], "#336699");
  EXPECT_TRUE((*p)["ansi"][0].is_null());
  EXPECT_EQ((*p)["leftOption"], "esc");
  EXPECT_EQ((*p)["rightOption"], "normal");
  // Sorted keys would put "ansi" first, so this holds the result to the order it was built in.
  EXPECT_EQ(p->begin().key(), "name");

  // An answer past the runner's usual 16 MiB is read whole.
  sb.write("profiles.json", R"([{"Name": "Long", "Notes": ")" + std::string(17u << 20, 'x') + "\"}]");
  // The tool still answers dflt, which this profile without a Guid cannot match, so the first
  // profile is taken.
  auto long_one = read_iterm_profile(tool.string());
  ASSERT_TRUE(long_one.has_value()) << long_one.error().substr(0, 200);
  EXPECT_EQ((*long_one)["name"], "Long");

  sb.write("profiles.json", "not json");
  EXPECT_FALSE(read_iterm_profile(tool.string()).has_value());
  sb.write("profiles.json", "[]");
  EXPECT_EQ(read_iterm_profile(tool.string()).error(), "No profiles in iTerm's preferences");
}

TEST(ItermProfile, FontNamesAndProfileChoice) {
  struct Case {
    const char* font;
    const char* ps;
    const char* family;
    double size;
  };
  // A size that isn't a plain decimal number gives 13, yet the name is still cut at the space:
  // "Monaco 0x10" becomes Monaco at 13. In the family, Regular and PSMT are dropped while Italic
  // stays.
  for (const auto& c : std::vector<Case>{{"Monaco 12.5", "Monaco", "Monaco", 12.5},
                                         {"Monaco", "Monaco", "Monaco", 13},
                                         {"Monaco big", "Monaco", "Monaco", 13},
                                         {"Monaco 0x10", "Monaco", "Monaco", 13},
                                         {"Monaco +11", "Monaco", "Monaco", 11},
                                         {"Monaco +-5", "Monaco", "Monaco", 13},
                                         {"FiraCode-Italic 14", "FiraCode-Italic", "FiraCode Italic", 14},
                                         {"JetBrainsMono-Regular 12", "JetBrainsMono-Regular", "JetBrains Mono", 12},
                                         {"CourierNewPSMT 11", "CourierNewPSMT", "Courier New", 11},
                                         {"Hack-Nerd-Font 13", "Hack-Nerd-Font", "Hack Nerd Font", 13}}) {
    auto p = import_iterm_profiles(Json::array({Json{{"Normal Font", c.font}}}), std::nullopt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)["fontPs"], c.ps) << c.font;
    EXPECT_EQ((*p)["fontFamily"], c.family) << c.font;
    EXPECT_EQ((*p)["fontSize"], c.size) << c.font;
  }
  auto profiles = Json::parse(kProfiles);
  EXPECT_EQ((*import_iterm_profiles(profiles, "nobody"))["name"], "Plain");
  EXPECT_EQ((*import_iterm_profiles(profiles, std::nullopt))["name"], "Plain");
  // An entry that isn't an object counts as a profile with no keys, so each field takes its
  // default.
  auto plain = *import_iterm_profiles(Json::array({42}), std::nullopt);
  EXPECT_EQ(plain["name"], "Default");
  EXPECT_EQ(plain["fontPs"], "Menlo-Regular");
  EXPECT_EQ(plain["fontFamily"], "Menlo");
  EXPECT_EQ(import_iterm_profiles(Json::object(), std::nullopt).error(), "No profiles in iTerm's preferences");
}
