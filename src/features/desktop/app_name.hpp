// Who and where the application is: its own folders and files, the person's
// login and full name (`ws_info`), and restarting the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;
struct AppState;

struct UserIdentity {
  std::string login;
  std::optional<std::string> full_name;
};

// The person's login (USER, LOGNAME, `id -un`) and full name from the
// passwd entry; the programs share a deadline of 1.5 s.
UserIdentity user_identity();

// A login name that can be used: not empty, not beginning with "-", without
// white space, control characters or ":".
bool usable_login(std::string_view login);

// The full name of a passwd line: the fifth field up to the first ",",
// each "&" made the login with a capital first letter, blanks collapsed;
// none without seven fields or without a word.
std::optional<std::string> full_name_from_passwd(std::string_view entry);
// The words of a text joined by single blanks; none without a word.
std::optional<std::string> collapse_blanks(std::string_view text);
// The first line of a program's output (CR LF dropped), blanks collapsed.
std::optional<std::string> first_line_blanks_collapsed(std::string_view bytes);

// "<data folder>/shell", made private when missing; the home folder when it
// cannot be made.
std::string app_shell_dir(const std::filesystem::path& data_dir);

Json ws_info_json(const AppState& state, const UserIdentity& who);

}  // namespace ondrel
