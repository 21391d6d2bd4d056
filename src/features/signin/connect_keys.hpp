// The key steps of the cloud connect: this computer's device keys are made
// or loaded, the tool is asked for the instance public key, one binding
// statement per key is signed over it, and the connect command comes back
// with the public keys and binding signatures for its standard input.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/device_keys/chat_key.hpp"
#include "features/signin/signin_stream.hpp"

namespace ondrel::signin {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the connect runs: the command, the text for its standard input (none
// when there is nothing to bind) and the keys it binds.
struct ConnectPlan {
  process::Command command;
  std::optional<std::string> input;
  std::vector<BoundKey> bound;
};

// The key store and the tool as the key steps see them (tests swap them).
struct KeySteps {
  std::optional<std::string> launch_key;
  std::function<std::expected<device_keys::DeviceKey, std::string>(device_keys::KeyKind)> load_key;
  std::function<bool(device_keys::KeyKind, std::string_view key_id)> is_bound;
  // The instance-key command's standard output, or none when it did not
  // start or finish in time.
  std::function<std::optional<std::string>(const process::Command& cmd, const std::string& folder)> run_instance_key;
  static KeySteps real();
};

process::Command instance_key_command(const std::string& tool, const std::string& folder, const EnvList& env);

// The failure codes are "app_only", "chat_key", "task_key", "optin_key" and
// "app_keys".
std::expected<ConnectPlan, std::string> connect_with_app_keys(const KeySteps& steps, const std::string& tool,
                                                              const std::vector<std::string>& args,
                                                              const std::string& folder, const EnvList& env,
                                                              bool connected, bool offers_pickup_key);
std::expected<ConnectPlan, std::string> connect_with_chat_key(const KeySteps& steps, const std::string& tool,
                                                              const std::vector<std::string>& args,
                                                              const std::string& folder, const EnvList& env);

// The instance public key the tool printed, or "app_only" (code unsupported:
// the tool takes it from the application alone) / "chat_key".
std::expected<std::string, Failure> read_instance_key(std::string_view stdout_text);

}  // namespace ondrel::signin
