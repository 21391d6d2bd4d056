// Host sync commands: the tick that keeps a project's copies here, on its
// host and at origin on one commit, freshen and bring for one copy, a host
// start's checks before it, and the vault sync state.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/attach/session_identity.hpp"
#include "features/host_sync/bring.hpp"
#include "features/host_sync/start_check.hpp"
#include "features/host_sync/sync_state.hpp"
#include "features/host_sync/tick.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

void register_tick_commands(Dispatcher& d) {
  d.async("host_sync_tick", {"targets", "fetch"},
          [](std::vector<Target> targets, bool fetch) -> std::expected<SyncResult, Failure> {
            return TRY(host_sync_tick_run(std::move(targets), fetch));
          });
  d.async("host_sync_freshen", {"alias", "rcwd"},
          [](std::string alias, std::string rcwd) -> std::expected<std::string, Failure> {
            return TRY(host_sync_freshen_task(alias, rcwd));
          });
  d.async("host_sync_bring", {"alias", "label", "path", "hostPath"},
          [](std::string alias, std::string label, std::string path,
             std::string host_path) -> std::expected<std::string, Failure> {
            return TRY(host_sync_bring_task(alias, label, path, host_path));
          });
}

void register_start_check_commands(Dispatcher& d) {
  d.async("host_start_check",
          {"id", "name", "alias", "role", "rcwd", "worktreeRole", "ondrelModels", "gateOpen", "held"},
          [](AppState& s, std::string id, std::string name, std::string alias, std::optional<std::string> role,
             std::optional<std::string> rcwd, std::optional<std::string> worktree_role,
             std::vector<std::string> ondrel_models, bool gate_open,
             bool held) -> std::expected<HostStartChecked, Failure> {
            HostStartAsk ask{.id = std::move(id),
                             .name = std::move(name),
                             .alias = std::move(alias),
                             .role = std::move(role),
                             .rcwd = std::move(rcwd),
                             .worktree_role = std::move(worktree_role),
                             .ondrel_models = std::move(ondrel_models),
                             .gate_open = gate_open,
                             .held = held};
            HostStartRoads roads{[dir = s.data_dir] { return load_roles_registry(dir); }, set_session_name,
                                 host_sync_freshen_task};
            return host_start_check_run(ask, roads);
          });
}

void register_sync_state_commands(Dispatcher& d) {
  d.async("cloud_sync_state", {"force"}, [](std::optional<bool> force) -> std::expected<SyncStateAnswer, Failure> {
    try {
      return cached_sync_state(force.value_or(false));
    } catch (const std::exception& e) {
      return SyncStateFailed{{}, {}, std::nullopt, std::string("Reading the vault sync state failed: ") + e.what()};
    }
  });
}

}  // namespace

namespace host_sync {

void register_commands(Dispatcher& d) {
  register_tick_commands(d);
  register_start_check_commands(d);
  register_sync_state_commands(d);
}

}  // namespace host_sync

}  // namespace ondrel
