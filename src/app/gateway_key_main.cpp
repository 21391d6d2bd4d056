// ondrel-gateway-key: the key helper Claude Code runs for a session on the
// Ondrel balance, as a program of its own. It does what the application's
// `gateway-key` mode does, without loading the toolkit first: Claude Code
// waits for it at every key.
//
//   ondrel-gateway-key [<refusal file>]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_api/modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = ondrel::mode_gateway_key(args);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
