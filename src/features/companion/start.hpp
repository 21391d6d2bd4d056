// The companion feature's start-up, in two steps: this run's launch key as
// soon as the data folder is held, and later the marker that tells the
// companion this application is installed and the supervisor of its event
// streams.
#pragma once

namespace ondrel {
class AppHandle;
}

namespace ondrel::companion {

// Makes this run's launch key off the main thread: the companion data
// folder may need the login environment, whose probe can take seconds.
void start_launch_key();

// Writes the presence marker off the start-up path and starts the event
// supervisor, which sends the streams' events to the page through `app`.
void start(AppHandle& app);

}  // namespace ondrel::companion
