// The list of feature folders that register commands.
#pragma once

#include <span>
#include <string_view>

namespace ondrel {

class Dispatcher;

struct FolderCommands {
  std::string_view folder;  // the folder's name, as the command table names owners
  void (*register_commands)(Dispatcher&);
};

// One entry per folder under features/, in registration order.
std::span<const FolderCommands> feature_commands();

// Registers the commands of one folder under its name.
void register_folder(Dispatcher& d, std::string_view folder, void (*register_commands)(Dispatcher&));

// Registers the commands of the feature folder with this name; false when
// no such folder registers commands.
bool register_feature(Dispatcher& d, std::string_view folder);

// Registers every feature folder's commands, each under its folder's name.
// The toolkit layer registers its own window commands (shell::register_commands).
void register_all_commands(Dispatcher& d);

}  // namespace ondrel
