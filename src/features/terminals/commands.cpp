// Terminal sessions: resizing, letting go of and ending a session's
// terminal, and the kept sessions the interface may attach again.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/remote/host_run.hpp"
#include "features/terminals/iterm/iterm_profile.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

namespace {

void register_terminal_commands(Dispatcher& d) {
  d.sync("resize_pty", {"id", "cols", "rows"},
         [](AppState& s, std::string id, uint16_t cols, uint16_t rows) -> NullAnswer {
           TRY(resize_terminal(s.terminals, id, cols, rows));
           return nullptr;
         });
  d.sync("detach_pty", {"id"}, [](AppState& s, std::string id) -> NullAnswer {
    bump_start_ticket(*s.terminal_service, id);
    kill_pty_session(*s.terminal_service, s.terminals, id);
    return nullptr;
  });
  // Each step lets go of one record of the session and swallows its own
  // failures, so a step that cannot finish never keeps the next ones from
  // running; the end on a host, which may take a while, comes last.
  d.async("kill_pty", {"id", "host", "queen"},
          [](AppState& s, std::string id, std::optional<std::string> host, std::optional<bool> queen) -> NullAnswer {
            auto& terminals = *s.terminal_service;
            SessionEnd end{.data_dir = s.data_dir, .id = id, .queen = queen.value_or(false), .queen_host = host};
            bump_start_ticket(terminals, id);
            note_session_ended(terminals, id);
            run_session_end_hook(terminals, SessionEndStep::Registration, end);
            // It is no caller any more: its tokens go and its worker link ends.
            unregister_session_caller(id);
            run_session_end_hook(terminals, SessionEndStep::WorkerFiles, end);
            // The entry goes with the close; a copy of it goes to the end on
            // its host.
            end.run = host_run_for(s.data_dir, id);
            forget_host_run(s.data_dir, id);
            run_session_end_hook(terminals, SessionEndStep::Stream, end);
            auto ended_host = kill_pty_session(terminals, s.terminals, id);
            // The host the table held it on goes before the one the caller names.
            end.host = first_valid_host(ended_host, host);
            if (end.host) run_session_end_hook(terminals, SessionEndStep::OnHost, end);
            return nullptr;
          });
  // The property-list tool is waited for on the blocking pool.
  d.async("iterm_profile", {}, []() -> std::expected<iterm::TerminalProfile, Failure> {
    using Answer = std::expected<iterm::TerminalProfile, std::string>;
    return TRY(Runtime::global().block_on_or([] { return iterm::iterm_default_profile(); },
                                             [](std::string why) -> Answer { return std::unexpected(why); }));
  });
  // The ids among `ids` whose session a live keeper still holds, read from
  // the keeper folder and /proc on the blocking pool.
  d.async("kept_sessions", {"ids"},
          [](AppState& s, std::vector<std::string> ids) -> std::expected<std::vector<std::string>, Failure> {
            using Answer = std::expected<std::vector<std::string>, std::string>;
            return TRY(Runtime::global().block_on_or([&]() -> Answer { return kept_session_ids(s, ids); },
                                                     [](std::string why) -> Answer { return std::unexpected(why); }));
          });
}

}  // namespace

namespace terminals {

void register_commands(Dispatcher& d) { register_terminal_commands(d); }

}  // namespace terminals

}  // namespace ondrel
