// The companion tool's local service and model proxy as the health view
// shows them, and the forgetting of everything kept about the tool when it
// may have changed under the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::hygiene {

struct ServiceState {
  bool listening = false;
  bool local_read = false;  // the service has the routes the application reads
  std::optional<std::string> version;
  bool stopped_by_you = false;
  std::optional<bool> autostart;  // not known here

  static constexpr std::string_view record_name = "ServiceState";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("listening", &ServiceState::listening),
                      required("local_read", &ServiceState::local_read), required("version", &ServiceState::version),
                      required("stopped_by_you", &ServiceState::stopped_by_you),
                      required("autostart", &ServiceState::autostart)};
  }
};
struct ProxyState {
  bool up = false;
  std::optional<uint16_t> port;  // while up

  static constexpr std::string_view record_name = "ProxyState";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("up", &ProxyState::up), required("port", &ProxyState::port)};
  }
};
struct ServiceStatus {
  ServiceState service;
  ProxyState proxy;
  bool capabilities = false;  // whether the tool gave its capabilities

  static constexpr std::string_view record_name = "ServiceStatus";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("service", &ServiceStatus::service), required("proxy", &ServiceStatus::proxy),
                      required("capabilities", &ServiceStatus::capabilities)};
  }
};

// Never fails.
ServiceStatus read_service_status();

// Drops the service handle, the capabilities and the health report.
void forget_ondrel_state();

}  // namespace ondrel::hygiene
