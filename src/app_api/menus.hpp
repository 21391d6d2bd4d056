// The application menu: the shell's default menu with the entries that
// name the application retitled, "Check for Updates…" and "Settings…" in
// the first submenu, "Add Project…" and "Open Project…" at the top of the
// File submenu and four Help entries. Choices reach the page as events.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

enum class MenuKind { Item, Separator, Submenu, Predefined };
enum class Predefined {
  None,
  About,
  Hide,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  Fullscreen
};

struct MenuEntry {
  MenuKind kind = MenuKind::Item;
  Predefined predefined = Predefined::None;
  std::string id;
  std::string title;
  std::string accelerator;  // "CmdOrCtrl+," style; empty for none
  bool enabled = true;
  std::vector<MenuEntry> children;
  // The About entry's information.
  std::string about_name, about_version;
};

using Menu = std::vector<MenuEntry>;

// The shell's default menu: `app_name` in its standard entries' titles,
// the first submenu titled `title`.
Menu default_menu(const std::string& app_name, const std::string& title);
// Adjusts `menu` in place; an error stops the construction.
std::expected<void, std::string> build_app_menu(Menu& menu, const std::string& app_name,
                                                const std::string& product_name, const std::string& version);
// The event and payload for a chosen entry; none for the shell's own entries.
std::optional<std::pair<std::string, Json>> menu_event_for(const std::string& id);

}  // namespace ondrel
