// The managed-device configuration as the interface shows it.
#include "app_api/dispatch.hpp"
#include "features/managed/managed.hpp"

namespace ondrel {

namespace {

void register_managed_commands(Dispatcher& d) {
  d.sync("managed_config", {}, []() -> std::expected<ManagedInfo, Failure> { return managed_info(); });
}

}  // namespace

namespace managed {

void register_commands(Dispatcher& d) { register_managed_commands(d); }

}  // namespace managed

}  // namespace ondrel
