#include "app/exit.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "app_api/app_handle.hpp"
#include "app_api/app_state.hpp"
#include "features/cloud/sign_out.hpp"
#include "features/code/code.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/lsp/manager.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/ssh.hpp"
#include "features/side_chat/side_chat.hpp"
#include "features/signin/cloud_signin.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/updates/running_marker.hpp"
#include "features/updates/update_commands.hpp"
#include "features/updates/update_guard.hpp"

namespace ondrel {

bool quit_guard(AppHandle& app, std::optional<int> status) {
  if (status) return false;
  uint32_t unsaved = unsaved_count();
  if (unsaved == 0) return false;
  if (auto* main = app.window("main")) {
    main->show();
    main->focus();
  }
  app.emit(events::code_quit_asked, unsaved);
  return true;
}

void run_exit_sequence(const ExitContext& ctx) {
  // Language servers first: each is asked to shut down and its process group
  // ended, side by side, for a few seconds in all.
  lsp::stop_all_language_servers();

  // Side conversations end with their whole process groups.
  stop_all_side_turns();

  // Cancel running cloud sign-ins and give them up to a second to notice;
  // a sign-out or metrics change under way gets the same second.
  raise_cancelled_run_mark(std::numeric_limits<uint64_t>::max());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while ((signin_active() || connection_lock_held()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Terminals that were noted to end with the application.
  // Without a state no session was started.
  if (auto state = ctx.state.lock()) end_noted_sessions(*state->terminal_service, &state->terminals);

  if (!ctx.data_dir.empty()) {
    stop_own_daemon(ctx.data_dir / "ondrel-own-daemon.json");
    // Each host's shared SSH connection.
    for (const auto& host : load_remote_hosts(ctx.data_dir).hosts) close_host_master(host.alias);
  }
  remove_own_launch_key();
  if (!ctx.data_dir.empty()) {
    clear_running_marker(ctx.data_dir);
    // A bundle under its former name gets its new name.
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) (void)find_app_bundle(exe);
    guard_on_run_event(ctx.data_dir, ctx.version);
  }
}

}  // namespace ondrel
