// The attach commands: a session's display name, its attach plan, whether
// Replace can be offered for a folder, the per-session hook settings
// rewritten before a restart, and the installed Claude Code version.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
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
  d.sync("session_name", {"id", "name"}, [](std::string id, std::string name) -> NullAnswer {
    set_session_name(id, name);
    return nullptr;
  });
  d.sync("ondrel_attach", {"id"}, [](std::string id) -> std::expected<std::optional<ShownPlan>, Failure> {
    auto plan = attach_plan_of(id);
    if (!plan) return std::nullopt;
    auto shown = shown_plan(*plan);
    if (!shown) return std::nullopt;
    return *shown;
  });
  d.async("ondrel_mode_offer", {"cwd"}, [](PathArg cwd) -> std::expected<ModeOffer, Failure> {
    // A scan that failed on its way offers Replace: the person may still try it.
    return Runtime::global().block_on_or([&] { return mode_offer(claude_config_dir(), claude_json_path(), cwd.text); },
                                         [](const std::string&) { return ModeOffer{true, ""}; });
  });
  d.async("refresh_session_settings", {}, [](AppState& state) -> NullAnswer {
    TRY(Runtime::global().block_on([&] { return write_session_settings(state); }));
    return nullptr;
  });
  d.async("claude_version", {}, []() -> std::expected<std::string, Failure> {
    return TRY(Runtime::global().block_on_or(
        [] {
          return claude_version_line(
              process::run_with_timeout(login_shell_command("claude --version"), std::chrono::seconds(20)));
        },
        [](const std::string& why) -> std::expected<std::string, Failure> { return std::unexpected(why); }));
  });
}

}  // namespace ondrel::attach
