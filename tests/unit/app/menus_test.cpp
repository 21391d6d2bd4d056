#include "app/menus.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(Menus, DefaultMenuGainsTheApplicationsEntries) {
  Menu m = default_menu("ondrel-workspace", "Ondrel");
  ASSERT_TRUE(build_app_menu(m, "ondrel-workspace", "Ondrel Code", "0.5.2"));
  const auto& first = m.front().children;
  EXPECT_EQ(first[0].title, "About Ondrel Code");
  EXPECT_EQ(first[0].about_version, "0.5.2");
  EXPECT_EQ(first[1].id, "check_updates");
  EXPECT_EQ(first[1].title, "Check for Updates\u2026");
  EXPECT_EQ(first[2].kind, MenuKind::Separator);
  EXPECT_EQ(first[3].id, "settings");
  EXPECT_EQ(first[3].accelerator, "CmdOrCtrl+,");
  bool hide = false, quit = false;
  for (const auto& e : first) {
    hide |= e.title == "Hide Ondrel Code";  // the access-key marker is gone
    quit |= e.title == "Quit Ondrel Code" && e.accelerator == "CmdOrCtrl+Q";
  }
  EXPECT_TRUE(hide && quit);
  const auto& help = m.back();
  EXPECT_EQ(help.title, "Help");
  std::vector<std::string> ids;
  for (const auto& e : help.children) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"help_docs", "help_keys", "help_agents", "", "help_mail"}));

  // Projects come first in the File submenu, the shell's entries after them.
  const auto& file = m[1];
  ASSERT_EQ(file.title, "File");
  ASSERT_EQ(file.children.size(), 4u);
  EXPECT_EQ(file.children[0].id, "project_add");
  EXPECT_EQ(file.children[0].title, "Add Project\u2026");
  EXPECT_EQ(file.children[1].id, "project_open");
  EXPECT_EQ(file.children[2].kind, MenuKind::Separator);
  EXPECT_EQ(file.children[3].predefined, Predefined::CloseWindow);

  // A first entry that is not a submenu gets no settings; two Help menus:
  // only the first gets the entries; a menu without File gets one, after
  // the first entry.
  Menu odd;
  odd.push_back(MenuEntry{.id = "x", .title = "Plain"});
  odd.push_back(MenuEntry{.kind = MenuKind::Submenu, .title = "Help"});
  odd.push_back(MenuEntry{.kind = MenuKind::Submenu, .title = "Help"});
  ASSERT_TRUE(build_app_menu(odd, "a", "B", "1"));
  ASSERT_EQ(odd.size(), 4u);
  EXPECT_EQ(odd[1].title, "File");
  EXPECT_EQ(odd[1].children.size(), 2u);
  EXPECT_EQ(odd[2].children.size(), 5u);
  EXPECT_TRUE(odd[3].children.empty());

  EXPECT_EQ(menu_event_for("help_keys"), (std::pair<std::string, Json>{"menu-help", "keys"}));
  EXPECT_EQ(menu_event_for("settings")->second, Json(nullptr));
  EXPECT_EQ(menu_event_for("project_add"), (std::pair<std::string, Json>{"menu-project", "add"}));
  EXPECT_EQ(menu_event_for("project_open"), (std::pair<std::string, Json>{"menu-project", "open"}));
  EXPECT_FALSE(menu_event_for("about"));
}
