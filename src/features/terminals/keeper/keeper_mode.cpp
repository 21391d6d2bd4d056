// The `keeper` command-line mode: the process that holds one session.
#include "app/modes.hpp"
#include "features/terminals/keeper/keeper_process.hpp"

namespace ondrel {

int mode_keeper(const std::vector<std::string>& args) { return keeper::keeper_main(args); }

}  // namespace ondrel
