#include "features/access/start.hpp"

#include <thread>

#include "features/access/ondrel_capabilities.hpp"

namespace ondrel::access {

void start() {
  std::thread([] { refresh_ondrel_capabilities(); }).detach();
}

}  // namespace ondrel::access
