// The tasks feature's start-up: where queued task actions report their end.
#pragma once

namespace ondrel {
class AppHandle;
}

namespace ondrel::tasks {

// Queued task actions report their end through `app` from now on.
void start(AppHandle& app);

}  // namespace ondrel::tasks
