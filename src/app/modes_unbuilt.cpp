// Modes whose features are not built yet. When a feature arrives, its
// folder defines the mode and the line here goes.
#include <cstdio>

#include "app/modes.hpp"

namespace ondrel {

namespace {
int unbuilt(const char* mode) {
  std::fprintf(stderr, "ondrel-workspace: the %s mode is not available in this build.\n", mode);
  return 2;
}
}  // namespace


}  // namespace ondrel
