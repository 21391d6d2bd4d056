/*
 * Hands the launch key and the presence marker to named threads and discards the result of
 * starting them, so start-up goes on without either; the event supervisor is started directly.
 */
#include "features/companion/start.hpp"

#include "base/named_thread.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/event_streams.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/setup/app_presence.hpp"

namespace ondrel::companion {

void start_launch_key() {
  (void)start_named_thread("launch-key", [] { make_launch_key(ondrel_data_dir()); });
}

void start(AppHandle& app) {
  (void)start_named_thread("presence", presence_marker_thread);
  spawn_event_supervisor(app);
}

}  // namespace ondrel::companion
