// What a project folder can run (package.json scripts, cargo test, make
// targets, just recipes), each with a ready shell command line, read on
// this computer or on a host through the host file helpers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

struct RunTarget {
  std::string kind;  // "npm", "cargo", "make" or "just"
  std::string name;
  std::string command;  // relative to the project folder
  std::string source;   // the file it was read from
  bool operator==(const RunTarget&) const = default;

  static constexpr std::string_view record_name = "RunTarget";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("kind", &RunTarget::kind), required("name", &RunTarget::name),
                      required("command", &RunTarget::command), required("source", &RunTarget::source)};
  }
};

Json run_target_json(const RunTarget& t);

// The word as it is when it is made only of ASCII letters, digits and
// "_-.:/@+=,"; else (also when empty) in single quotes, each inner ' as '\''.
std::string run_shell_word(std::string_view word);

// The targets of a make file and the recipes of a justfile that run
// without arguments, in file order, at most about 60 of each.
std::vector<std::string> make_targets(std::string_view text);
std::vector<std::string> just_recipes(std::string_view text);

// The scripts of package.json run by `manager` (at most 60; hooks of
// another script left out); none when the text is not JSON with a
// "scripts" object.
std::vector<RunTarget> package_scripts(std::string_view text, std::string_view manager);

// Everything the folder can run, in the order scripts, cargo, make, just;
// the listing's error when the folder cannot be listed.
std::expected<std::vector<RunTarget>, std::string> list_run_targets(HostFileService& host_files,
                                                                    const std::string& folder,
                                                                    const std::optional<std::string>& host);

}  // namespace ondrel
