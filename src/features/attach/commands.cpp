// The attach commands: a session's display name, its attach plan, whether
// Replace can be offered for a folder, the per-session hook settings
// rewritten before a restart, and the installed Claude Code version.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "features/attach/attach_commands_logic.hpp"
#include "features/attach/claude_config.hpp"
#include "features/attach/hook_settings.hpp"
#include "features/attach/plan_store.hpp"
#include "features/attach/session_identity.hpp"
#include "features/attach/settings_scan.hpp"

namespace ondrel::attach {

void register_commands(Dispatcher& d) {
  d.sync("session_name", {"id", "name"}, [](std::string id, std::string name) -> Answer {
    set_session_name(id, name);
    return nullptr;
  });
  d.sync("ondrel_attach", {"id"}, [](std::string id) -> Answer {
    auto plan = attach_plan_of(id);
    if (!plan) return nullptr;
    auto json = attach_plan_json(*plan);
    if (!json) return nullptr;
    return *json;
  });
  d.async("ondrel_mode_offer", {"cwd"}, [](PathArg cwd) -> Answer {
    return Runtime::global().block_on(
        [&] { return mode_offer_body(claude_config_dir(), claude_json_path(), cwd.text); });
  });
  d.async("refresh_session_settings", {}, [](AppState& state) -> Answer {
    TRY(Runtime::global().block_on([&] { return write_session_settings(state); }));
    return nullptr;
  });
  d.async("claude_version", {}, []() -> Answer {
    auto line = TRY(Runtime::global().block_on([] {
      return claude_version_line(
          process::run_with_timeout(login_shell_command("claude --version"), std::chrono::seconds(20)));
    }));
    return line;
  });
}

}  // namespace ondrel::attach
