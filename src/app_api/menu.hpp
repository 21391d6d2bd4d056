// A menu as the shell builds it: items with an id the choice is reported
// by, separators, submenus and the toolkit's predefined entries.
#pragma once

#include <string>
#include <vector>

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

}  // namespace ondrel
