// The companion tool's health: its doctor report, security and usage-data
// posture, versions, local service and proxy, and the switches the health
// view runs.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/companion/client/service.hpp"
#include "features/hygiene/health_report.hpp"
#include "features/hygiene/posture.hpp"
#include "features/hygiene/quiet_actions.hpp"
#include "features/hygiene/service_status.hpp"
#include "features/hygiene/versions.hpp"

namespace ondrel::hygiene {

namespace {

// Blocking work on the pool; a failure of the work itself rejects the call.
template <class F>
auto on_pool(F&& work) -> std::invoke_result_t<F> {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The report; only the stored one may be missing (null).
using MaybeReport = std::optional<HealthReport>;

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("qv_health", {"force", "cachedOnly"},
          [](std::optional<bool> force, std::optional<bool> cached_only) -> std::expected<MaybeReport, Failure> {
            if (cached_only.value_or(false)) return stored_report();
            return on_pool(
                [&]() -> std::expected<MaybeReport, Failure> { return TRY(health_report(force.value_or(false))); });
          });
  d.async("qv_posture", {}, []() -> std::expected<Posture, Failure> {
    return on_pool([]() -> std::expected<Posture, Failure> { return read_posture(); });
  });
  d.async("qv_versions", {}, []() -> std::expected<UpdateStatus, Failure> {
    return on_pool([]() -> std::expected<UpdateStatus, Failure> { return read_update_status(service_data_folder()); });
  });
  d.async("qv_services", {}, []() -> std::expected<ServiceStatus, Failure> {
    return on_pool([]() -> std::expected<ServiceStatus, Failure> { return read_service_status(); });
  });
  d.async("qv_instance_changed", {}, []() -> NullAnswer {
    return on_pool([]() -> NullAnswer {
      forget_ondrel_state();
      return nullptr;
    });
  });
  d.async("qv_quiet_action", {"action"}, [](std::string action) -> NullAnswer {
    return on_pool([&]() -> NullAnswer {
      TRY(run_quiet_action(action));
      return nullptr;
    });
  });
}

}  // namespace ondrel::hygiene
