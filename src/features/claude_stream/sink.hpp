// Where a stream session started by the application sends its events: the
// page's "agent-event", and "pty-exit" once the session is gone.
#pragma once

#include "features/claude_stream/stream_session.hpp"

namespace ondrel {
class AppHandle;
}

namespace ondrel::claude_stream {

Sink stream_event_sink(AppHandle& app);

}  // namespace ondrel::claude_stream
