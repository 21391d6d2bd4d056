// Signed task proposals: the companion service prepares the proposal, this
// computer checks that what it is asked to sign is exactly the task the
// person wrote, signs it with the task proposal key and sends it back; when
// the team cannot take a signed proposal yet, it goes out unsigned and the
// answer says so.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/device_keys/chat_key.hpp"

namespace ondrel::signin {

class ProposeService {
 public:
  virtual ~ProposeService() = default;
  virtual ServiceReply post_route(std::string_view route_kind, const Json& body) = 0;
  virtual std::optional<std::string> instance_id() = 0;
  virtual int64_t now_secs() = 0;
};

class ProposeKeys {
 public:
  virtual ~ProposeKeys() = default;
  virtual std::expected<device_keys::DeviceKey, std::string> load_key() = 0;
  virtual void note_signed(std::string_view key_id) = 0;
  virtual void forget_binding() = 0;
};

// The companion service (with the app key header), the cloud status and the
// system clock; the keyring's task proposal key.
class CompanionProposeService final : public ProposeService {
 public:
  ServiceReply post_route(std::string_view route_kind, const Json& body) override;
  std::optional<std::string> instance_id() override;
  int64_t now_secs() override;
};
class KeyringProposeKeys final : public ProposeKeys {
 public:
  std::expected<device_keys::DeviceKey, std::string> load_key() override;
  void note_signed(std::string_view key_id) override;
  void forget_binding() override;
};

inline constexpr std::string_view kProposeDomain = "ondrel.cloud.task_propose_person.v1\n";
inline constexpr std::string_view kNotTheOneYouWrote =
    "Ondrel Code was asked to sign a task proposal that is not the one you wrote, so nothing was signed and the task "
    "was not proposed.";
inline constexpr std::string_view kProposeStopped =
    "Ondrel Code stopped before the task was confirmed. It may have been proposed; look at the task list before you "
    "propose it again.";

// Control characters removed, trimmed, then cut to `n` characters.
std::string clean_text(std::string_view text, size_t n);

Json propose_error(std::string_view code, std::string_view error);

std::optional<std::string> check_prepared_proposal(const Json& doc, std::string_view signing_input_b64,
                                                   const std::string& cwd, int64_t now);

struct WrittenTask {
  std::string title, goal, acceptance;  // cleaned
};
std::expected<std::string, std::string> sign_task_proposal(const device_keys::DeviceKey& key,
                                                           std::string_view signing_input_b64,
                                                           std::string_view body_b64, const WrittenTask& task,
                                                           std::string_view instance_id);

Json propose_task_signed(ProposeService& service, ProposeKeys& keys, const std::string& cwd, std::string_view title,
                         const std::optional<std::string>& goal, std::string_view acceptance);

}  // namespace ondrel::signin
