/*
 * Checks the access list as a table of command, window label and page origin, where a plugin
 * command passes only if it is granted and comes from the local page in the main window.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(Acl, OnlyTheMainWindowsLocalPageGetsTheGrantedPluginCommands) {
  // Pins the size of the list, so adding or removing a row means updating this number.
  EXPECT_EQ(acl_row_count(), 120u);
  struct Case {
    const char* cmd;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:window|set_titel", "main", true, false},
      {"plugin:window|set_title", "other", true, false},
      {"plugin:window|set_title", "main", false, false},
  };
  // The command and label are printed because a failure inside the loop would not show which case
  // it was.
  for (const auto& c : cases) EXPECT_EQ(acl_allows(c.cmd, c.label, c.local), c.allowed) << c.cmd << " " << c.label;
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}
