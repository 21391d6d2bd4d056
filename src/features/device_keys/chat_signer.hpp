// Sending one signed message (a team channel post, the opening of a direct
// conversation, or the person's bus post): the companion service prepares
// it, this computer checks that what it is asked to sign is exactly the
// person's message, signs it with the chat key and posts the signature, and
// every refusal becomes one code and one sentence.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/device_keys/chat_key.hpp"

namespace ondrel::device_keys {

class MessageService {
 public:
  virtual ~MessageService() = default;
  virtual bool offers_signed_messages(std::string_view kind) = 0;
  virtual ServiceReply post_route(std::string_view route_kind, const Json& body) = 0;
  virtual std::optional<std::string> current_instance_id() = 0;
};

class ChatKeyPort {
 public:
  virtual ~ChatKeyPort() = default;
  virtual std::expected<DeviceKey, std::string> load_chat_key() = 0;
  virtual void note_signed(std::string_view key_id, std::string_view kind, std::string_view client_msg_id) = 0;
  virtual std::expected<void, std::string> clear_chat_key() = 0;
};

// The companion service client and the desktop keyring.
class CompanionMessageService final : public MessageService {
 public:
  bool offers_signed_messages(std::string_view kind) override;
  ServiceReply post_route(std::string_view route_kind, const Json& body) override;
  std::optional<std::string> current_instance_id() override;
};

class KeyringChatKeyPort final : public ChatKeyPort {
 public:
  std::expected<DeviceKey, std::string> load_chat_key() override;
  void note_signed(std::string_view key_id, std::string_view kind, std::string_view client_msg_id) override;
  std::expected<void, std::string> clear_chat_key() override;
};

// A fresh client message id: a version 4 UUID for "post" and "dm", a
// 26-character time-ordered id for "bus"; none without randomness.
std::optional<std::string> new_client_msg_id(std::string_view kind);

// {"ok": true, ...} as the service's answer reads, or {"ok": false, "code",
// "error"}. `kind` is "post", "dm" or "bus"; `fields` the message object.
Json send_message_signed(MessageService& service, ChatKeyPort& port, std::string_view kind, Json fields);

// Puts the signed sending behind the team chat and bus senders.
void install_message_signers();

}  // namespace ondrel::device_keys
