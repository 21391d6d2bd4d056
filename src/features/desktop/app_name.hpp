// Who and where the application is: its own folders and files, the person's
// login and full name (`ws_info`), and restarting the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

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

// "<data folder>/shell", made private when missing (one already there keeps
// its mode); the home folder when it cannot be made or is another account's.
std::string app_shell_dir(const std::filesystem::path& data_dir);

// Where the application keeps its things, and who runs it.
struct WsInfo {
  uint16_t hook_port = 0;
  std::string settings_path, home;
  std::optional<std::string> data_dir;  // the companion tool's, none when it has none
  std::string queen_dir, shell_dir, login;
  std::optional<std::string> full_name;

  static constexpr std::string_view record_name = "WsInfo";
  static constexpr std::size_t array_min = 8;
  static constexpr auto fields() {
    using W = WsInfo;
    return std::tuple{required("hook_port", &W::hook_port), required("settings_path", &W::settings_path),
                      required("home", &W::home),           required("data_dir", &W::data_dir),
                      required("queen_dir", &W::queen_dir), required("shell_dir", &W::shell_dir),
                      required("login", &W::login),         required("full_name", &W::full_name)};
  }
};
WsInfo ws_info_of(const AppState& state, const UserIdentity& who);
// The same as JSON.
Json ws_info_json(const AppState& state, const UserIdentity& who);

}  // namespace ondrel
