// Finding a program the way the person's login shell would: desktop
// launchers give the application a shorter PATH than the person's shell.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

// The login shell's PATH, found once per run; none when it is not known.
std::optional<std::string> login_search_path();

// The login shell's PATH when known, else this process's PATH; none when
// neither is usable.
std::optional<std::string> program_search_path();

// A name with "/" is a path: itself when it names a regular file. Otherwise
// the first executable file of that name in the search path's folders (an
// empty folder entry means the working folder); none when there is none.
std::optional<std::string> find_program_on_path(const std::string& name, const std::optional<std::string>& search_path);
std::optional<std::string> find_program_on_path(const std::string& name);

}  // namespace ondrel
