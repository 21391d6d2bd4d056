// Registers every command that is built. Each feature registers its own
// commands from its `register_*_commands` function.
#include "agent_profiles.hpp"
#include "app_name.hpp"
#include "attachments.hpp"
#include "avatar.hpp"
#include "cloud_signin.hpp"
#include "code.hpp"
#include "computer_name.hpp"
#include "first_show.hpp"
#include "folder_listing.hpp"
#include "hostfs/client.hpp"
#include "hostpool/pool.hpp"
#include "instance/channel.hpp"
#include "intel/provider_check.hpp"
#include "keys_file.hpp"
#include "lib/spawn.hpp"
#include "local_setup/version.hpp"
#include "managed.hpp"
#include "ondrel/usage.hpp"
#include "open_links.hpp"
#include "orchestrator_store.hpp"
#include "pending_backs.hpp"
#include "platform/shells.hpp"
#include "project.hpp"
#include "pty/commands.hpp"
#include "queen.hpp"
#include "quiet.hpp"
#include "remote/host_folders.hpp"
#include "remote/probe.hpp"
#include "remote/registry.hpp"
#include "remote/ssh.hpp"
#include "roles.hpp"
#include "support.hpp"
#include "workspace_store.hpp"
#include "lib/dispatch.hpp"

namespace ondrel {

namespace {

// The two commands here take different handles: dock_badge works on the window, while
// quick_look_close asks for the application handle and answers null at once.
void register_shell_window_commands(Dispatcher& d) {
  d.sync("dock_badge", {"count"}, [](WindowHandle& w, uint32_t count) -> Answer {
    // An empty text means the badge was set; other text becomes the command's error.
    std::string err = w.set_badge(count);
    if (!err.empty()) return std::unexpected(err);
    return nullptr;
  });
  // Nothing to close on this system.
  d.sync("quick_look_close", {}, [](AppHandle&) -> Answer { return nullptr; });
}

}  // namespace

// Hands one dispatcher to each feature in turn. A feature's commands exist only once its register
// function has been reached, so a new feature needs a call here or inside a function called here.
// Some handlers take AppState&, the type that setup_hook gives to a dispatcher's manage.
void register_all_commands(Dispatcher& d) {
  register_queen_commands(d);
  register_support_commands(d);
  register_shell_window_commands(d);
  // Adds window_ground only; the timer that also shows the window is armed by a separate call to
  // arm_first_show_timer.
  register_first_show_commands(d);
  register_managed_commands(d);
  register_code_commands(d);
  register_cloud_signin_commands(d);
  register_project_commands(d);
  register_keys_file_commands(d);
  register_workspace_commands(d);
  register_attachment_commands(d);
  register_folder_listing_commands(d);
  register_hostfs_commands(d);
  register_platform_commands(d);
  register_computer_name_commands(d);
  register_app_info_commands(d);
  register_quiet_commands(d);
  register_open_link_commands(d);
  register_orchestrator_store_commands(d);
  register_roles_commands(d);
  register_avatar_commands(d);
  register_pending_backs_commands(d);
  register_ssh_commands(d);
  register_remote_hosts_commands(d);
  register_probe_commands(d);
  register_host_folder_commands(d);
  register_hostpool_commands(d);
  register_agent_profiles_commands(d);
  register_channel_commands(d);
  // Brings the install commands along, because register_local_setup_commands ends by calling
  // register_install_commands. A further call for them here would register them twice.
  register_local_setup_commands(d);
  register_ondrel_usage_commands(d);
  register_provider_check_commands(d);
  register_spawn_commands(d);
  register_terminal_commands(d);
}

}  // namespace ondrel
