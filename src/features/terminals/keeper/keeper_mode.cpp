// The `keeper` command-line mode: the process that holds one session. The
// keeper program of this build beside the executable takes the process over,
// holding this executable open as the application it serves (a keeper handed
// to a new build arrives here); without it the mode keeps the session
// itself. Nothing is written here: a keeper resumed after a hand-over must
// touch no file before its checks have passed.
#include <unistd.h>

extern char** environ;

#include "app_api/modes.hpp"
#include "features/terminals/keeper/keeper_process.hpp"
#include "features/terminals/keeper/keeper_program.hpp"
#include "features/terminals/keeper/probes.hpp"

namespace ondrel {

int mode_keeper(const std::vector<std::string>& args) {
  if (auto exe = keeper::exe_path_of(::getpid())) {
    std::string program = keeper::keeper_program_beside(*exe);
    if (UniqueFd program_fd = keeper::keeper_program_of_this_build(program);
        program_fd && keeper::hold_served_app(*exe, true)) {
      std::vector<std::string> cmd{std::move(program), "--app", *exe};
      cmd.insert(cmd.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : cmd) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::fexecve(program_fd.get(), argv.data(), environ);  // returns only when it could not run
      ::close(keeper::kServedAppFd);
    }
  }
  return keeper::keeper_main(args);
}

}  // namespace ondrel
