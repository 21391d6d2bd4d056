#include "app/setup.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/launch_parts.hpp"
#include "app/menus.hpp"
#include "app/receiver_options.hpp"
#include "app_api/app_config.hpp"
#include "app_api/app_handle.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "features/access/start.hpp"
#include "features/acp/start.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/attach/start.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/claude_stream/driver.hpp"
#include "features/companion/client/service.hpp"
#include "features/companion/start.hpp"
#include "features/host_hygiene/start.hpp"
#include "features/hostfs/service.hpp"
#include "features/hygiene/start.hpp"
#include "features/launch/start.hpp"
#include "features/logbook/logbook.hpp"
#include "features/media/start.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/orchestrator/start.hpp"
#include "features/plans/start.hpp"
#include "features/plugins/manage.hpp"
#include "features/queen/endpoint.hpp"
#include "features/queen/start.hpp"
#include "features/remote/start.hpp"
#include "features/review/start.hpp"
#include "features/rewind/ops.hpp"
#include "features/rights/start.hpp"
#include "features/support/start.hpp"
#include "features/tasks/start.hpp"
#include "features/terminals/keeper/keeper_launch.hpp"
#include "features/updates/start.hpp"
#include "features/updates/update_guard.hpp"
#include "features/worker_configs/start.hpp"

namespace ondrel {

namespace fs = std::filesystem;

std::expected<void, std::string> prepare_data_folder(const fs::path& data) {
  // The folder itself may be a link the person made (to another disk, say);
  // what it points to must be a folder of this account.
  if (auto dir = open_private_folder(data, /*follow_link=*/true); !dir)
    return std::unexpected(data.string() + ": " + std::strerror(dir.error()));
  return {};
}

LockOutcome take_instance_lock(const fs::path& path, int& fd, std::string& error, int tries, int wait_ms) {
  auto lock = open_lock_file(path);
  if (!lock) {
    fd = -1;
    error = path.string() + ": " + std::strerror(lock.error());
    return LockOutcome::Error;
  }
  fd = lock->release();
  for (int i = 0; i < tries; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::Held;
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  ::close(fd);
  fd = -1;
  return LockOutcome::HeldElsewhere;
}

std::expected<fs::path, Failure> claim_data_folder() {
  fs::path data = app_data_dir();
  TRY(prepare_data_folder(data));
  // The remote-hosts module's ssh sockets and files live there.
  remote::record_data_folder(data);
  // One running copy: the lock stays held (its descriptor open) until exit.
  int lock_fd = -1;
  std::string lock_error;
  switch (take_instance_lock(data / "instance.lock", lock_fd, lock_error)) {
    case LockOutcome::Error: return std::unexpected(lock_error);
    case LockOutcome::HeldElsewhere:
      show_warning_dialog("Ondrel is already open",
                          "Another copy (the installed app or a dev build) is running. Quit it first \u2014 two "
                          "copies would run every session twice.");
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    case LockOutcome::Held: break;
  }
  // An obsolete file of earlier versions goes as soon as this copy holds the
  // folder.
  plans::start(data);
  return data;
}

std::expected<void, Failure> app_setup(AppHandle& app, const fs::path& data, Dispatcher& dispatcher,
                                       TerminalService& terminals, ExitContext& exit_ctx) {
  // A build machine's first host list, before anything else reads it.
  const char* home = std::getenv("HOME");
  remote::start(data, home ? home : "");
  // The rollback guard next (a new version has a minute to say it opened),
  // and the marker of a run that did not end.
  updates::start(data, std::string(app_version()), static_cast<uint32_t>(getpid()));
  // The host file service every feature reaches hosts through.
  exit_ctx.host_files = std::make_shared<HostFileService>();
  // Her registrations on hosts go through it.
  queen_reg_set_files(exit_ctx.host_files);
  // Shell tool posts are recorded on their turns over it.
  review::start(exit_ctx.host_files);
  // A turn's point is kept as the turn starts.
  rewind::install_turn_hook();
  // What the features add to a session's launch, before any session starts.
  auto launch_parts = std::make_shared<launch_plan::Contributors>();
  TRY(register_launch_parts(*launch_parts));
  std::error_code ec;

  // Queued task actions report their end through the application.
  tasks::start(app);

  // The health code and the service layer keep the folder for their files.
  hygiene::start(data);
  // The companion's launch key, made off the main thread.
  companion::start_launch_key();
  orchestrator::start(data, terminals);
  // Removals whose grace period the last run's quit cut short.
  plugins::start_pending_settle(data);

  WindowHandle* main = app.window("main");
  if (main) main->fit_to_monitor();

  auto agent = TRY(agent_token(data));
  fs::remove(data / "hook-token", ec);
  std::string hook_token = new_random_token();
  // The MCP endpoints learn which process runs a session from the session
  // table, once the state that holds it exists.
  auto sessions_slot = std::make_shared<std::atomic<SharedSessions*>>(nullptr);
  // The receiver is bound before anything names its port.
  auto receiver = TRY(HookReceiver::start(app, agent, hook_token, receiver_options(app, data, sessions_slot)));
  const uint16_t hook_port = receiver->port();
  TRY(attach::write_endpoint(data, hook_port, agent));
  support::write_guide(data);
  TRY(attach::start(data, hook_port, hook_token));
  TRY(queen_mcp_config(data / "queen-mcp.json", hook_port, hook_token));
  support::start(data, ONDREL_VERSION);
  queen::start(data, logbook::logbook_dir(data),
               [](const fs::path& folder, const Json& event) -> std::expected<void, std::string> {
                 TRY(sentence_only(logbook::logbook_append_event(folder, event)));
                 return {};
               });

  // Her folder is hers alone, like the rest of the data folder.
  if (auto made = create_private_dir(data / "queen"); !made)
    return std::unexpected(
        system_failure(made.error().value(), (data / "queen").string() + ": " + made.error().message()));
  orchestrator::open_launch_context(data);
  // The ACP client: the Orchestrator's own rules and the end of her
  // registration with her conversation; events go to the page; an ended
  // agent's process loses the caller tokens it was given.
  acp::start(acp::StartOptions{&queen_agent_ended,
                               acp::QueenRules{&queen_acp_permission,
                                               [](const std::string& s) { return queen_agent_lookup(s).has_value(); },
                                               &queen_command_check},
                               [&app](std::string_view name, const Json& payload) { emit_named(app, name, payload); },
                               [](const std::string& session, uint32_t pid) { revoke_process_tokens(session, pid); }});

  // The companion's presence marker and its event streams.
  companion::start(app);
  // The gateway's folder, and the companion's self-description read once now
  // so that the first launch finds it ready.
  access::start(data);
  // The media cache turns over once the agents' files and her folder are in
  // place: a start that failed on one of them left the last run's cache as
  // it was.
  media::start(data, exit_ctx.host_files);
  // Which tools the installed Claude Code knows, so that no session's start
  // waits for the program to be asked.
  launch::start(data);
  // Build folders unused for 30 days go, except those of kept sessions.
  rights::start(data);
  // MCP configs of worker sessions that ended go, off the start-up path.
  worker_configs::start(data);

  auto state = std::make_shared<AppState>(AppState::create(data, hook_token, agent, hook_port));
  state->host_files = exit_ctx.host_files;
  state->launch_parts = std::move(launch_parts);
  state->terminals.keeper_launch = decide_keeper_launch(data);
  state->terminal_service = &terminals;
  sessions_slot->store(state->terminals.sessions.get());
  // The host file service starts on a host only once the host's socket
  // leads back to the receiver.
  host_hygiene::start(*exit_ctx.host_files, hook_port,
                      host_hygiene::ForwardTokens{host_hook_token(), hook_token, agent});
  exit_ctx.state = state;
  // Written again once the login shell's environment is known.
  attach::start_session_settings(state);
  dispatcher.manage(std::move(state));
  // The agent drivers the agent commands reach.
  claude_stream::register_driver();

  Menu menu = default_menu(std::string(kPackageName), std::string(kProductName));
  TRY(build_app_menu(menu, std::string(kPackageName), "Ondrel Code", std::string(app_version())));
  TRY(app.install_menu(menu, [&app](const std::string& id) {
    if (auto ev = menu_event_for(id)) emit_named(app, ev->first, ev->second);
  }));

  exit_ctx.data_dir = data;
  exit_ctx.version = std::string(app_version());
  // Registration notes may reach the page from now on.
  queen_reg_set_app(&app);
  return {};
}

}  // namespace ondrel
