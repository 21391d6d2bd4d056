/*
 * Gathers one snapshot of the service, the proxy and the capabilities from separate reads, and
 * drops the cached state behind such reads. A read that gives nothing leaves its fields at their
 * defaults.
 */
#include "features/hygiene/service_status.hpp"

#include <tuple>

#include "features/access/proxy_status.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/hygiene/health_report.hpp"

namespace ondrel::hygiene {

ServiceStatus read_service_status() {
  ServiceStatus out;
  std::tie(out.service.listening, out.service.local_read) = probe_service();
  auto caps = read_ondrel_capabilities();
  const ProxyStatus proxy = proxy_status();
  // The version comes from the capability document; without one, or with a version that is not a
  // string, it stays empty.
  if (caps)
    if (auto v = caps->find("version"); v != caps->end() && v->is_string()) out.service.version = v->get<std::string>();
  out.service.stopped_by_you = service_quiet();
  out.proxy.up = proxy.ready;
  if (proxy.ready) out.proxy.port = proxy.port;
  out.capabilities = caps.has_value();
  return out;
}

void forget_ondrel_state() {
  forget_service_handle();
  forget_ondrel_capabilities();
  forget_report();
}

}  // namespace ondrel::hygiene
