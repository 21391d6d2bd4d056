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

#include "app_api/menu.hpp"
#include "base/json_read.hpp"

namespace ondrel {

// The shell's default menu: `app_name` in its standard entries' titles,
// the first submenu titled `title`.
Menu default_menu(const std::string& app_name, const std::string& title);
// Adjusts `menu` in place; an error stops the construction.
std::expected<void, std::string> build_app_menu(Menu& menu, const std::string& app_name,
                                                const std::string& product_name, const std::string& version);
// The event and payload for a chosen entry; none for the shell's own entries.
std::optional<std::pair<std::string, Json>> menu_event_for(const std::string& id);

}  // namespace ondrel
