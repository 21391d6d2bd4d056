// Which of the shell's own plug-in commands ("plugin:<plugin>|<command>")
// the page may call: only the main window's capability, only from pages of
// the application's own origin.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

// True when a plug-in call is allowed for this window label and origin.
bool acl_allows(std::string_view command, std::string_view window_label, bool local_origin);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view command);

// Number of rows in the access table.
size_t acl_row_count();

}  // namespace ondrel
