#include "features/claude_stream/sink.hpp"

#include "app_api/app_handle.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel::claude_stream {

Sink stream_event_sink(AppHandle& app) {
  return [&app](AgentEnvelope envelope) {
    const bool is_exit = envelope.event.value.value("type", "") == "exit";
    const std::string id = envelope.ws_session;
    app.emit(ondrel::events::agent_event, envelope);
    // A newer session under the same id keeps its registry entry and gets
    // no "pty-exit" for the old one's end.
    if (is_exit && !stream_session_running(id)) {
      remove_agent_session(id);
      app.emit(ondrel::events::pty_exit, {id, std::nullopt});
    }
  };
}

}  // namespace ondrel::claude_stream
