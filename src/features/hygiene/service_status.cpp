#include "features/hygiene/service_status.hpp"

#include <mutex>
#include <tuple>

#include "features/access/proxy_status.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/hygiene/health_report.hpp"

namespace ondrel::hygiene {

namespace {

using Clock = std::chrono::steady_clock;

struct CapsCache {
  bool read = false;
  std::optional<Json> doc;
  Clock::time_point at;
};
std::mutex g_caps_mu;
CapsCache g_caps;

}  // namespace

std::optional<Json> cached_capabilities() {
  if (auto handle = service_capabilities()) return handle->capabilities;
  std::lock_guard lk(g_caps_mu);
  const auto now = Clock::now();
  if (g_caps.read && now - g_caps.at < (g_caps.doc ? kCapabilitiesKept : kNoCapabilitiesKept)) return g_caps.doc;
  std::optional<Json> doc;
  if (auto a = run_ondrel_json({"capabilities", "--json"}, kCapabilitiesLimit, std::nullopt))
    if (a->value.is_object() && a->value.value("kind", Json()) == "capabilities") doc = std::move(a->value);
  g_caps = {true, doc, Clock::now()};
  return doc;
}

ServiceStatus read_service_status() {
  ServiceStatus out;
  std::tie(out.service.listening, out.service.local_read) = probe_service();
  auto caps = cached_capabilities();
  const ProxyStatus proxy = proxy_status();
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
  {
    std::lock_guard lk(g_caps_mu);
    g_caps = {};
  }
  // A switch may have started or stopped the proxy: ask it again.
  forget_proxy_status();
  forget_report();
}

}  // namespace ondrel::hygiene
