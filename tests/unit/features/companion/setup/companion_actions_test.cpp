/*
 * Checks which shell command line an action id is turned into, and which strings pass as share
 * request keys and team ids. An id that is not accepted yields no command at all. The data folder
 * matters to the two pin actions, which also write or remove a file in it.
 */
#include "features/companion/setup/companion_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ondrel;

TEST(CompanionActions, FixCommandsAndKeys) {
  std::filesystem::path data = "/d";
  EXPECT_EQ(fix_command_for("doctor-fix", data), "ondrel doctor --fix");
  EXPECT_EQ(fix_command_for("update-to:1.2.3", data), "ondrel update 1.2.3");
  EXPECT_EQ(fix_command_for("update-pin:01.2.3", data),
            "ondrel update --pin 01.2.3 && printf '%s\\n' 01.2.3 > '/d/ondrel-pinned-version'");
  EXPECT_EQ(fix_command_for("update-unpin", data), "ondrel update --unpin && rm -f '/d/ondrel-pinned-version'");
  EXPECT_EQ(fix_command_for("update-unpin", std::nullopt), "ondrel update --unpin");
  // An apostrophe in the folder closes the quote, is escaped and reopens it;
  // a folder with a newline leaves the pin file alone.
  EXPECT_EQ(fix_command_for("update-pin:3.12.1", std::filesystem::path("/it's")),
            "ondrel update --pin 3.12.1 && printf '%s\\n' 3.12.1 > '/it'\\''s/ondrel-pinned-version'");
  EXPECT_EQ(fix_command_for("update-pin:3.12.1", std::filesystem::path("/a\nb")), "ondrel update --pin 3.12.1");
  EXPECT_EQ(fix_command_for("update-unpin", std::filesystem::path("/a\nb")), "ondrel update --unpin");
  // The version goes into the command without quotes, so an id with shell text after it must yield
  // nothing. A two-part version, a leading v, a five-digit part and an empty version are refused
  // as well.
  for (const char* bad : {"service-stop", "Doctor-fix", "update-to:1.2", "update-to:v1.2.3", "update-pin:1.2.3;rm",
                          "update-to:12345.1.1", "update-to:"})
    EXPECT_FALSE(fix_command_for(bad, data)) << bad;

  EXPECT_TRUE(is_share_request_key("cns_abcdefghijklmn27"));
  // The first four differ from the accepted key only in the last character; the others change the
  // case, the prefix or the length by one.
  for (const char* bad :
       {"cns_abcdefghijklmn28", "cns_abcdefghijklmn20", "cns_abcdefghijklmn21", "cns_abcdefghijklmn29",
        "cns_Abcdefghijklmn27", "xyz_abcdefghijklmn27", "cns_abcdefghijklmn2", "cns_abcdefghijklmn277"})
    EXPECT_FALSE(is_share_request_key(bad)) << bad;
  EXPECT_TRUE(is_team_id("team-1"));
  EXPECT_FALSE(is_team_id("Team"));
  EXPECT_FALSE(is_team_id("-team"));
}
