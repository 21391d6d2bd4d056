// The `keeper` command-line mode: the process that holds one session. The
// keeper program beside the executable, once checked, takes the process
// over (a keeper handed to a new build arrives here); without it the mode
// keeps the session itself.
#include <unistd.h>

extern char** environ;

#include "app_api/modes.hpp"
#include "features/terminals/keeper/keeper_process.hpp"
#include "features/terminals/keeper/keeper_program.hpp"
#include "features/terminals/keeper/probes.hpp"

namespace ondrel {

int mode_keeper(const std::vector<std::string>& args) {
  if (auto exe = keeper::exe_path_of(::getpid())) {
    const std::string program = keeper::keeper_program_beside(*exe);
    if (const int program_fd = keeper::keeper_program_fd(*exe); program_fd >= 0) {
      std::vector<std::string> cmd{program, "--app", *exe};
      cmd.insert(cmd.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : cmd) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::fexecve(program_fd, argv.data(), environ);  // returns only when it could not run
    }
  }
  return keeper::keeper_main(args);
}

}  // namespace ondrel
