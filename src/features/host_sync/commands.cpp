// Host sync commands: the tick that keeps a project's copies here, on its
// host and at origin on one commit, freshen and bring for one copy, and the
// vault sync state. Their work runs on the blocking pool.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/host_sync/bring.hpp"
#include "features/host_sync/sync_state.hpp"
#include "features/host_sync/tick.hpp"

namespace ondrel {

namespace {

void register_tick_commands(Dispatcher& d) {
  d.async("host_sync_tick", {"targets", "fetch"},
          [](std::vector<Target> targets, bool fetch) -> std::expected<SyncResult, Failure> {
            return TRY(Runtime::global().block_on([&] { return host_sync_tick_run(std::move(targets), fetch); }));
          });
  d.async("host_sync_freshen", {"alias", "rcwd"},
          [](std::string alias, std::string rcwd) -> std::expected<std::string, Failure> {
            return TRY(Runtime::global().block_on([&] { return host_sync_freshen_task(alias, rcwd); }));
          });
  d.async("host_sync_bring", {"alias", "label", "path", "hostPath"},
          [](std::string alias, std::string label, std::string path,
             std::string host_path) -> std::expected<std::string, Failure> {
            return TRY(Runtime::global().block_on([&] { return host_sync_bring_task(alias, label, path, host_path); }));
          });
}

void register_sync_state_commands(Dispatcher& d) {
  d.async("cloud_sync_state", {"force"}, [](std::optional<bool> force) -> std::expected<SyncStateAnswer, Failure> {
    return Runtime::global().block_on_or(
        [f = force.value_or(false)]() -> SyncStateAnswer { return cached_sync_state(f); },
        [](const std::string& why) -> SyncStateAnswer {
          return SyncStateFailed{{}, {}, std::nullopt, "Reading the vault sync state failed: " + why};
        });
  });
}

}  // namespace

namespace host_sync {

void register_commands(Dispatcher& d) {
  register_tick_commands(d);
  register_sync_state_commands(d);
}

}  // namespace host_sync

}  // namespace ondrel
