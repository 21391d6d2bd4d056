// ondrel-keeper: the process that holds one session's pseudo-terminal so the
// session outlives the application, as a program of its own. It is what the
// application's `keeper` mode is, built from the keeper's sources alone: no
// toolkit is loaded, so every session's keeper starts in milliseconds and
// holds little memory.
//
//   ondrel-keeper --app <application> <folder> <key>
//   ondrel-keeper --app <application> --spare <folder>
//   ondrel-keeper --app <application> --resume <folder> <key> <fd>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "features/terminals/keeper/keeper_process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only a program told which application it serves is a keeper.
  const int status = args.size() >= 2 && args[0] == "--app" ? ondrel::keeper::keeper_main(args) : 2;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
