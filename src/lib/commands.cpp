// Registers every command that is built. Each feature registers its own
// commands from its `register_*_commands` function.
#include "agent_profiles.hpp"
#include "avatar.hpp"
#include "first_show.hpp"
#include "orchestrator_store.hpp"
#include "pending_backs.hpp"
#include "remote_hosts.hpp"
#include "lib/dispatch.hpp"

namespace ondrel {

namespace {

void register_shell_window_commands(Dispatcher& d) {
  d.sync("dock_badge", {"count"}, [](WindowHandle& w, uint32_t count) -> Answer {
    std::string err = w.set_badge(count);
    if (!err.empty()) return std::unexpected(err);
    return nullptr;
  });
  // Nothing to close on this system.
  d.sync("quick_look_close", {}, [](AppHandle&) -> Answer { return nullptr; });
}

}  // namespace

void register_all_commands(Dispatcher& d) {
  register_shell_window_commands(d);
  register_first_show_commands(d);
  register_orchestrator_store_commands(d);
  register_avatar_commands(d);
  register_pending_backs_commands(d);
  register_remote_hosts_commands(d);
  register_agent_profiles_commands(d);
}

}  // namespace ondrel
