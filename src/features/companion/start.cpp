#include "features/companion/start.hpp"

#include <thread>

#include "features/companion/client/event_streams.hpp"
#include "features/companion/setup/app_presence.hpp"

namespace ondrel::companion {

void start(AppHandle& app) {
  std::thread(presence_marker_thread).detach();
  spawn_event_supervisor(app);
}

}  // namespace ondrel::companion
