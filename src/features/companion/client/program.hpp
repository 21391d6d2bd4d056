// Where the companion tool `ondrel` lives, found through the person's login
// environment (a desktop launcher does not see the PATH their shell sets
// up), and the login environment's variables.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

// The variable from this process's environment when set (and valid text),
// else from the captured login environment; trimmed, none when blank. A
// variable set but blank here is none: the login environment is not asked.
std::optional<std::string> login_env_var(const std::string& name);
// As login_env_var, with the login environment only as far as it is already
// captured: never waits for the login shell.
std::optional<std::string> known_login_env_var(const std::string& name);

// The path of the program to start, or none when it is not installed. The
// found path is cached while it stays a regular file.
std::optional<std::string> locate_ondrel_program();
void forget_ondrel_location();

// What a search looks at, for `find_program`.
struct ProgramSearch {
  std::optional<std::string> login_path;    // PATH of the login environment, untrimmed
  std::optional<std::string> process_path;  // PATH of this process
  std::optional<std::string> home;          // used only when absolute
  bool managed = false;                     // a managed device: root's copy first
  bool require_execute = false;             // skip copies without an execute bit
};

// One search for `name`, uncached: on a managed device a root-owned copy in
// /usr/local/bin or /usr/bin, then the absolute PATH entries (login first),
// then ~/.local/bin and ~/.cargo/bin. A candidate is a regular file (links
// followed, except for the managed copy); its execute bit is not looked at
// unless `require_execute` asks for one.
std::optional<std::string> find_program(const std::string& name, const ProgramSearch& search);

// `folder` and `name` joined with one "/".
std::string join_program(const std::string& folder, const std::string& name);

}  // namespace ondrel
