#include "features/access/launch_parts.hpp"

#include "features/access/proxy_status.hpp"
#include "features/attach/companion_locate.hpp"

namespace ondrel::access {

namespace {

// Without the companion tool there is no proxy to start.
std::expected<void, Failure> model_proxy(const launch_plan::LaunchFacts&, launch_plan::LaunchPlan& plan) {
  if (!find_ondrel_cli()) return {};
  const ProxyStatus proxy = ensure_proxy();
  plan.proxy_ready = proxy.ready;
  plan.proxy_port = proxy.port;
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  return c.add(launch_plan::Step::model_proxy, "access", model_proxy);
}

}  // namespace ondrel::access
