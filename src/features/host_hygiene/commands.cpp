// Host hygiene commands: the interface's periodic janitor pass and the
// retirement of a closed session's cloud workers.
#include <chrono>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/host_hygiene/janitor.hpp"
#include "features/host_hygiene/workers.hpp"
#include "features/remote/host_run.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel::host_hygiene {

namespace {

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void register_commands(Dispatcher& d, TerminalService& terminals) {
  // A session closed by `kill_pty` on a host is ended there (or owed to the
  // host, with the run it had) before the close answers.
  set_session_end_hook(terminals, SessionEndStep::OnHost, [](const SessionEnd& e) {
    if (!e.host) return;
    Runtime::global().block_on([&] { end_host_session_or_defer(*e.host, e.id, e.run); });
  });
  d.async("hygiene_tick", {"machines", "sessions"},
          [](AppState& s, std::vector<Machine> machines,
             std::vector<std::string> sessions) -> std::expected<JanitorResult, Failure> {
            JanitorInput in;
            in.machines = std::move(machines);
            in.sessions = std::move(sessions);
            in.live = list_session_ids(*s.terminals.sessions);
            in.data_dir = s.data_dir;
            in.now_ms = now_ms();
            return Runtime::global().block_on([&] { return run_janitor_pass(in); });
          });
  d.async("hygiene_retire_session", {"machine", "session", "keep", "closedAt"},
          [](std::optional<std::string> machine, std::string session, std::vector<Keep> keep,
             std::optional<uint64_t> closed_at) -> std::expected<RetireResult, Failure> {
            return Runtime::global().block_on(
                [&] { return retire_session_workers(machine, session, keep, closed_at); });
          });
}

}  // namespace ondrel::host_hygiene
