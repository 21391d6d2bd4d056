// The companion feature's start-up: the marker that tells the companion this
// application is installed, and the supervisor of its event streams.
#pragma once

namespace ondrel {
class AppHandle;
}

namespace ondrel::companion {

// Writes the presence marker off the start-up path and starts the event
// supervisor, which sends the streams' events to the page through `app`.
void start(AppHandle& app);

}  // namespace ondrel::companion
