/*
 * Builds the application menu as plain data and turns a chosen entry's id into an event for the
 * page. default_menu gives a starting tree; build_app_menu edits a tree in place, first retitling
 * and then inserting; menu_event_for recognises the ids of the inserted items. An id added to one
 * of the last two needs its counterpart in the other. build_app_menu does not look for its own
 * earlier entries, so it should run once per menu.
 */
#include "app/menus.hpp"

#include "app_api/events.hpp"

namespace ondrel {

namespace {

MenuEntry predefined(Predefined p, std::string title, std::string accel = {}) {
  MenuEntry e;
  e.kind = MenuKind::Predefined;
  e.predefined = p;
  e.title = std::move(title);
  e.accelerator = std::move(accel);
  return e;
}

MenuEntry separator() {
  MenuEntry e;
  e.kind = MenuKind::Separator;
  return e;
}

MenuEntry item(std::string id, std::string title, std::string accel = {}) {
  MenuEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.accelerator = std::move(accel);
  return e;
}

MenuEntry submenu(std::string title, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = MenuKind::Submenu;
  e.title = std::move(title);
  e.children = std::move(children);
  return e;
}

// The first top-level submenu with this exact title.
MenuEntry* find_submenu(Menu& menu, const std::string& title) {
  // The returned pointer reaches into menu's own storage and holds only until the top level grows
  // or shifts.
  for (auto& top : menu)
    if (top.kind == MenuKind::Submenu && top.title == title) return &top;
  return nullptr;
}

std::string without_access_marker(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '&') out += c;
  return out;
}

}  // namespace

Menu default_menu(const std::string& app_name, const std::string& title) {
  return {
      submenu(title, {predefined(Predefined::About, "About " + app_name), separator(),
                      predefined(Predefined::Hide, "&Hide " + app_name), separator(),
                      predefined(Predefined::Quit, "&Quit " + app_name, "CmdOrCtrl+Q")}),
      submenu("File", {predefined(Predefined::CloseWindow, "Close Window")}),
      submenu("Edit", {predefined(Predefined::Undo, "Undo"), predefined(Predefined::Redo, "Redo"), separator(),
                       predefined(Predefined::Cut, "Cut"), predefined(Predefined::Copy, "Copy"),
                       predefined(Predefined::Paste, "Paste"), predefined(Predefined::SelectAll, "Select All")}),
      submenu("View", {predefined(Predefined::Fullscreen, "Toggle Full Screen")}),
      submenu("Window", {predefined(Predefined::Minimize, "Minimize"), predefined(Predefined::Maximize, "Maximize"),
                         separator(), predefined(Predefined::CloseWindow, "Close Window")}),
  };
}

std::expected<void, std::string> build_app_menu(Menu& menu, const std::string& app_name,
                                                const std::string& product_name, const std::string& version) {
  for (auto& top : menu) {
    if (top.kind != MenuKind::Submenu) continue;
    for (auto& e : top.children) {
      if (e.kind != MenuKind::Predefined) continue;
      std::string t = without_access_marker(e.title);
      std::string suffix = " " + app_name;
      // With app_name "app", "&Quit app" is compared as "Quit app": 8 characters against a suffix
      // of 4, which leaves the word "Quit". A title no longer than the suffix is skipped, so word
      // is never empty.
      if (t.size() <= suffix.size() || !t.ends_with(suffix)) continue;
      std::string word = t.substr(0, t.size() - suffix.size());
      if (word != "Hide" && word != "Quit" && word != "About") continue;
      std::string title = word + " " + product_name;
      if (word == "About") {
        // About is rebuilt whole and loses any accelerator; Hide and Quit change only their title,
        // so Quit keeps its shortcut.
        e = predefined(Predefined::About, title);
        e.about_name = product_name;
        e.about_version = version;
      } else {
        e.title = title;
      }
    }
  }
  if (!menu.empty() && menu.front().kind == MenuKind::Submenu) {
    auto& first = menu.front().children;
    // The position is capped at the end, so a short submenu is appended to. begin() is read anew
    // on each call because an insert can move the storage. About, separator, Hide becomes About,
    // Check for Updates, separator, Settings, separator, Hide.
    auto at = [&](size_t i) { return first.begin() + static_cast<std::ptrdiff_t>(std::min(i, first.size())); };
    first.insert(at(1), item("check_updates", "Check for Updates\u2026"));
    first.insert(at(2), separator());
    first.insert(at(3), item("settings", "Settings\u2026", "CmdOrCtrl+,"));
  }
  // Projects are added and opened from the File submenu, made after the
  // first submenu when the shell's menu has none.
  MenuEntry* file = find_submenu(menu, "File");
  if (!file) {
    // An empty menu has no first entry to follow, so File then goes to the front.
    auto at = menu.begin() + (menu.empty() ? 0 : 1);
    file = &*menu.insert(at, submenu("File", {}));
  }
  auto& entries = file->children;
  entries.insert(entries.begin(),
                 {item("project_add", "Add Project\u2026"), item("project_open", "Open Project\u2026")});
  // The two project entries are already in, so a size above two means File had entries of its own
  // to set apart.
  if (entries.size() > 2) entries.insert(entries.begin() + 2, separator());
  MenuEntry* help = find_submenu(menu, "Help");
  if (!help) {
    // This can move the top-level entries, so file and entries must not be used after it.
    menu.push_back(submenu("Help", {}));
    help = &menu.back();
  }
  help->children.push_back(item("help_docs", "Getting Started"));
  help->children.push_back(item("help_keys", "Keyboard Shortcuts"));
  help->children.push_back(item("help_agents", "Help for Agents"));
  help->children.push_back(separator());
  help->children.push_back(item("help_mail", "Write to Support\u2026"));
  return {};
}

std::optional<std::pair<std::string, Json>> menu_event_for(const std::string& id) {
  // The payload is null where the event alone says enough, and a word where several entries share
  // one event: help_docs and help_keys both send menu_help, with "docs" and "keys".
  auto of = [](const EventSpec& event, Json payload) {
    return std::pair{std::string(event.name()), std::move(payload)};
  };
  if (id == "settings") return of(events::menu_settings, nullptr);
  if (id == "check_updates") return of(events::menu_check_updates, nullptr);
  if (id == "help_docs") return of(events::menu_help, "docs");
  if (id == "help_keys") return of(events::menu_help, "keys");
  if (id == "help_agents") return of(events::menu_help, "agents");
  if (id == "project_add") return of(events::menu_project, "add");
  if (id == "project_open") return of(events::menu_project, "open");
  if (id == "help_mail") return of(events::menu_help, "mail");
  return std::nullopt;
}

}  // namespace ondrel
