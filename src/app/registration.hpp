// The list of feature folders that register commands.
#pragma once

#include <span>
#include <string_view>

namespace ondrel {

class Dispatcher;
class TerminalService;

struct FolderCommands {
  std::string_view folder;  // the folder's name, as the command table names owners
  void (*register_commands)(Dispatcher&) = nullptr;
  // Instead, for a folder that sets what a session's end runs.
  void (*register_with_terminals)(Dispatcher&, TerminalService&) = nullptr;
};

// One entry per folder under features/, in registration order.
std::span<const FolderCommands> feature_commands();

// Registers the commands of one folder under its name.
void register_folder(Dispatcher& d, std::string_view folder, void (*register_commands)(Dispatcher&));

// Registers the commands of the feature folder with this name; false when
// no such folder registers commands, or when it takes the terminal service
// and none is given.
bool register_feature(Dispatcher& d, std::string_view folder, TerminalService* terminals = nullptr);

// Registers every feature folder's commands, each under its folder's name;
// the folders that set session end hooks set them on `terminals`. The
// toolkit layer registers its own window commands (shell::register_commands).
void register_all_commands(Dispatcher& d, TerminalService& terminals);

}  // namespace ondrel
