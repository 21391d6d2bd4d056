// The payload of "queen-registration": where the orchestrator's registration
// with the companion tool on its host stands. Only written, every key always
// (none as null).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record.hpp"

namespace ondrel {

enum class RegistrationState { pending, registered, unsupported, failed, removing };

template <>
struct CaseTexts<RegistrationState> {
  static constexpr std::array<std::string_view, 5> texts{"pending", "registered", "unsupported", "failed", "removing"};
};

struct QueenRegistration {
  std::string session_id;
  std::optional<std::string> host;  // none: this computer
  RegistrationState state = RegistrationState::pending;
  std::optional<std::string> why;
  std::optional<uint64_t> retry_s;

  static constexpr std::string_view record_name = "QueenRegistration";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("session_id", &QueenRegistration::session_id),
                      required("host", &QueenRegistration::host), required("state", &QueenRegistration::state),
                      required("why", &QueenRegistration::why), required("retry_s", &QueenRegistration::retry_s)};
  }
};

}  // namespace ondrel
