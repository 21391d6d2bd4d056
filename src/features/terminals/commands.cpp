// Terminal sessions: resizing, letting go of and ending a session's
// terminal, and the kept sessions the interface may attach again.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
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
  d.async("kill_pty", {"id", "host", "queen"},
          [](AppState& s, std::string id, std::optional<std::string> host, std::optional<bool> queen) -> NullAnswer {
            auto& terminals = *s.terminal_service;
            note_session_ended(terminals, id);
            bump_start_ticket(terminals, id);
            // It is no caller any more: its tokens go and its worker link ends.
            unregister_session_caller(id);
            auto ended_host = kill_pty_session(terminals, s.terminals, id);
            // The session's stream, registration, worker configuration and its side
            // on a host, which is ended before the answer. The host the table held
            // it on goes before the one the caller names.
            const auto end_host = first_valid_host(ended_host, host);
            run_session_end_hooks(terminals, SessionEnd{.data_dir = s.data_dir,
                                                        .id = id,
                                                        .host = end_host,
                                                        .queen = queen.value_or(false),
                                                        .queen_host = host});
            if (auto dir = remote_data_dir(); !end_host && !dir.empty()) forget_host_run(dir, id);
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
