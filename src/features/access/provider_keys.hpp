// Provider API keys: the key store the access operations reach the keyring
// through, the form a pasted key must have, and adding or removing a key
// while keeping the store's "keys" index and the keyring in step.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/access/agent_access.hpp"

namespace ondrel {

class ProviderKeyStore {
 public:
  virtual ~ProviderKeyStore() = default;
  virtual std::optional<std::string> get(std::string_view provider) const = 0;
  virtual std::expected<void, std::string> set(std::string_view provider, std::string_view key) = 0;
  virtual std::expected<void, std::string> remove(std::string_view provider) = 0;
  virtual bool available() const = 0;
};

// The desktop keyring, service "Ondrel", the provider id as the account.
class SecretServiceKeyStore final : public ProviderKeyStore {
 public:
  std::optional<std::string> get(std::string_view provider) const override;
  std::expected<void, std::string> set(std::string_view provider, std::string_view key) override;
  std::expected<void, std::string> remove(std::string_view provider) override;
  bool available() const override;
};

// The trimmed key when it is 8 to 512 printable ASCII characters, else none.
std::optional<std::string> key_of_form(std::string_view pasted);

// Both run under the model-access lock and answer the new store.
std::expected<ModelAccessStore, std::string> set_provider_key(ProviderKeyStore& keys,
                                                              const std::filesystem::path& store_path,
                                                              std::string_view provider, std::string_view key);
std::expected<ModelAccessStore, std::string> remove_provider_key(ProviderKeyStore& keys,
                                                                 const std::filesystem::path& store_path,
                                                                 std::string_view provider);

}  // namespace ondrel
