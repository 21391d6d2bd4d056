// The signed turn-on of task pickup: this computer builds the turn-on
// statement from the vaults and daily budget the person confirmed, checks
// it, signs it bound to this computer's instance with the task pickup key,
// and hands statement and signature to the companion tool's "cloud worker on".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/device_keys/chat_key.hpp"
#include "records/record.hpp"

namespace ondrel::signin {

struct WorkerOnRun {
  std::string stdout_text, stderr_text;
  bool success = false;
};

class OptinService {
 public:
  virtual ~OptinService() = default;
  virtual std::optional<std::string> instance_id() = 0;
  virtual bool worker_on_offered() = 0;
  // "app_only" (code unsupported) without a launch key, else the runner's
  // sentence on failure.
  virtual std::expected<WorkerOnRun, Failure> run_worker_on(const std::string& text) = 0;
};

class OptinKeys {
 public:
  virtual ~OptinKeys() = default;
  virtual std::expected<device_keys::DeviceKey, std::string> load_key() = 0;
  virtual void note_turn_on(std::string_view key_id, size_t vaults) = 0;
};

// The companion tool in the project folder; the keyring's task pickup key.
class CompanionOptinService final : public OptinService {
 public:
  explicit CompanionOptinService(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> instance_id() override;
  bool worker_on_offered() override;
  std::expected<WorkerOnRun, Failure> run_worker_on(const std::string& text) override;

 private:
  std::string folder_;
};
class KeyringOptinKeys final : public OptinKeys {
 public:
  std::expected<device_keys::DeviceKey, std::string> load_key() override;
  void note_turn_on(std::string_view key_id, size_t vaults) override;
};

inline constexpr std::string_view kOptinDomain = "ondrel.cloud.optin.v1\n";

// Task pickup turned on, with the companion's answer as it gave it; or why
// not, with a code the page branches on.
struct OptinDone {
  Always<true> ok;
  Json doc;

  static constexpr std::string_view record_name = "OptinDone";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("ok", &OptinDone::ok), required("doc", &OptinDone::doc)};
  }
};
struct OptinRefusal {
  Always<false> ok;
  std::string code;
  std::string error;

  static constexpr std::string_view record_name = "OptinRefusal";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("ok", &OptinRefusal::ok), required("code", &OptinRefusal::code),
                      required("error", &OptinRefusal::error)};
  }
};
using OptinAnswer = std::variant<OptinDone, OptinRefusal>;

OptinRefusal optin_error(std::string_view code, std::string_view error);
bool check_pickup_optin(const Json& statement);
std::expected<std::string, std::string> sign_pickup_optin(const device_keys::DeviceKey& key, const Json& statement,
                                                          std::string_view instance_id);
// The whole output when it is one JSON object, else the last line that is.
std::optional<Json> parse_worker_on_answer(std::string_view out);
std::string worker_on_message(std::string_view out, std::string_view err);

OptinAnswer turn_on_task_pickup(OptinService& service, OptinKeys& keys, const Json& vaults,
                                const std::optional<Json>& daily_budget, const std::optional<Json>& prev_optin_id);
// The same as JSON.
Json turn_on_task_pickup_signed(OptinService& service, OptinKeys& keys, const Json& vaults,
                                const std::optional<Json>& daily_budget, const std::optional<Json>& prev_optin_id);

}  // namespace ondrel::signin
