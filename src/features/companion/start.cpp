#include "features/companion/start.hpp"

#include <thread>

#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/event_streams.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/setup/app_presence.hpp"

namespace ondrel::companion {

void start_launch_key() {
  std::thread([] {
    if (auto dir = ondrel_data_dir()) make_launch_key(*dir);
  }).detach();
}

void start(AppHandle& app) {
  std::thread(presence_marker_thread).detach();
  spawn_event_supervisor(app);
}

}  // namespace ondrel::companion
