/*
 * Runs the shell inside app_main, passing on the arguments without the program name.
 */
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  return ondrel::app_main(argc, argv, [&] {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return ondrel::run(args);
  });
}
