#include "features/hygiene/service_status.hpp"

#include <mutex>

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

struct ProxyCache {
  std::optional<ProxyState> state;
  Clock::time_point at;
};
std::mutex g_proxy_mu;
ProxyCache g_proxy;

constexpr std::chrono::seconds kProxyReadLimit{3};

// The status the tool's service reports for its proxy: {running, port}.
ProxyState ask_proxy() {
  auto got = service_get("proxy.status", std::nullopt, {}, kProxyReadLimit);
  if (got.kind != GetOutcome::Kind::Answered || !got.answer.ok) return {};
  auto doc = json::parse(got.answer.text);
  if (!doc || !doc->is_object()) return {};
  auto running = doc->find("running");
  auto port = doc->find("port");
  if (running == doc->end() || !running->is_boolean() || !running->get<bool>()) return {};
  if (port == doc->end() || !port->is_number_unsigned() || port->get<uint64_t>() == 0 || port->get<uint64_t>() > 65535)
    return {};
  return {true, static_cast<uint16_t>(port->get<uint64_t>())};
}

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

ProxyState proxy_status() {
  {
    std::lock_guard lk(g_proxy_mu);
    if (g_proxy.state && Clock::now() - g_proxy.at < kProxyKept) return *g_proxy.state;
  }
  ProxyState s = ask_proxy();
  std::lock_guard lk(g_proxy_mu);
  g_proxy = {s, Clock::now()};
  return s;
}

Json read_service_status() {
  auto [listening, local_read] = probe_service();
  auto caps = cached_capabilities();
  auto proxy = proxy_status();
  Json version;
  if (caps)
    if (auto v = caps->find("version"); v != caps->end() && v->is_string()) version = *v;
  Json service = Json::object();
  service["listening"] = listening;
  service["local_read"] = local_read;
  service["version"] = version;
  service["stopped_by_you"] = service_quiet();
  service["autostart"] = nullptr;
  Json p = Json::object();
  p["up"] = proxy.up;
  p["port"] = proxy.up && proxy.port ? Json(*proxy.port) : Json();
  Json out = Json::object();
  out["service"] = std::move(service);
  out["proxy"] = std::move(p);
  out["capabilities"] = caps.has_value();
  return out;
}

void forget_ondrel_state() {
  forget_service_handle();
  {
    std::lock_guard lk(g_caps_mu);
    g_caps = {};
  }
  {
    // The proxy's answer is kept here too; after a switch it is asked again.
    std::lock_guard lk(g_proxy_mu);
    g_proxy = {};
  }
  forget_report();
}

}  // namespace ondrel::hygiene
