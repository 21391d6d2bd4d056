// Which agent program runs in a plain shell session, for the interface's
// reading of that program's questions off the terminal screen.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/remote/host_run.hpp"
#include "features/term_agent/term_agent.hpp"

namespace ondrel {

namespace {

void register_term_agent_commands(Dispatcher& d) {
  using Answer = std::expected<std::optional<std::string>, Failure>;
  d.async("term_agent", {"id"}, [](AppState& s, std::string id) -> Answer {
    // A task that fails answers its own error text.
    auto failed = [](const std::string& why) -> Answer { return std::unexpected(Failure(why)); };
    auto& sessions = *s.terminals.sessions;
    if (auto pid = lookup_session_entry(sessions, id)) {
      const uint32_t root = *pid;
      return Runtime::global().block_on_or([root]() -> Answer { return local_terminal_agent(root); }, failed);
    }
    auto host = term_agent_lookup(sessions, id);
    if (!host) return std::nullopt;
    // The shell of a host session is the pane of the tmux session pinned
    // for it, and only on the host this session runs on.
    auto run = host_run_for(s.data_dir, id);
    if (!run || !is_valid_host_run(*run) || run->alias != *host) return std::nullopt;
    const HostRun pinned = *run;
    return Runtime::global().block_on_or(
        [pinned]() -> Answer { return detect_terminal_agent(pinned.pane, host_process_table(pinned.alias)); }, failed);
  });
}

}  // namespace

namespace term_agent {

void register_commands(Dispatcher& d) { register_term_agent_commands(d); }

}  // namespace term_agent

}  // namespace ondrel
