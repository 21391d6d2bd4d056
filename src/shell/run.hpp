#pragma once

#include <string>
#include <vector>

namespace ondrel {

// Builds the desktop application and runs its event loop; answers the exit
// status. `args` are the program's arguments after its name.
int run(const std::vector<std::string>& args);

}  // namespace ondrel
