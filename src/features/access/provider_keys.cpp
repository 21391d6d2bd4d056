/*
 * Adds and removes provider API keys across two places: the keyring, which holds the key itself,
 * and the model-access file, which lists the providers that have one. The two cannot be changed in
 * one step, so each operation writes the file first and the keyring second, and writes the earlier
 * file contents back when the keyring refuses. On success both return the file's new contents.
 */
#include "features/access/provider_keys.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/access/model_access.hpp"
#include "features/keyring/secret_service.hpp"

namespace ondrel {

std::optional<std::string> SecretServiceKeyStore::get(std::string_view provider) const {
  return keyring::find(kKeyringService, provider);
}
std::expected<void, std::string> SecretServiceKeyStore::set(std::string_view provider, std::string_view key) {
  return keyring::store(kKeyringService, provider, key);
}
std::expected<void, std::string> SecretServiceKeyStore::remove(std::string_view provider) {
  return keyring::remove(kKeyringService, provider);
}
bool SecretServiceKeyStore::available() const { return keyring::connect().has_value(); }

std::optional<std::string> key_of_form(std::string_view pasted) {
  std::string_view key = text::trim(pasted);
  if (key.size() < 8 || key.size() > 512) return std::nullopt;
  // The range 33 to 126 leaves out the space, control characters and every byte of a non-ASCII
  // character, so a key with a line break in its middle is refused.
  for (unsigned char c : key)
    if (c < 33 || c > 126) return std::nullopt;
  return std::string(key);
}

std::expected<ModelAccessStore, std::string> set_provider_key(ProviderKeyStore& keys,
                                                              const std::filesystem::path& store_path,
                                                              std::string_view provider, std::string_view pasted) {
  if (!keys.available()) return std::unexpected(std::string(keyring::kNoKeyring));
  if (!provider_by_id(provider)) return std::unexpected("Unknown provider.");
  auto key = key_of_form(pasted);
  if (!key) return std::unexpected("That doesn't look like an API key.");
  const ModelAccessStore before = read_model_access(store_path);
  if (provider == "custom" && before.custom_base.empty()) return std::unexpected("Set the custom base URL first.");
  ModelAccessStore after = before;
  const bool listed = std::find(after.keys.begin(), after.keys.end(), provider) != after.keys.end();
  // Replacing the key of a listed provider changes the keyring alone, so a failure then leaves
  // nothing in the file to undo.
  if (!listed) {
    after.keys.emplace_back(provider);
    // If this save fails, the error returns while the keyring is still untouched.
    TRY(save_model_access(store_path, after));
  }
  if (auto stored = keys.set(provider, *key); !stored) {
    // The result of writing back is dropped because the caller needs the keyring's error.
    if (!listed) (void)save_model_access(store_path, before);
    return std::unexpected(stored.error());
  }
  return after;
}

std::expected<ModelAccessStore, std::string> remove_provider_key(ProviderKeyStore& keys,
                                                                 const std::filesystem::path& store_path,
                                                                 std::string_view provider) {
  if (!provider_by_id(provider)) return std::unexpected("Unknown provider.");
  const ModelAccessStore before = read_model_access(store_path);
  ModelAccessStore after = before;
  std::erase(after.keys, provider);
  // Map entries that point at this provider go too, or they would name a provider that has no key.
  std::erase_if(after.map, [&](const auto& entry) { return entry.second == provider; });
  TRY(save_model_access(store_path, after));
  // The whole earlier store is written back on failure, which restores the map entries along with
  // the listed id.
  if (auto removed = keys.remove(provider); !removed) {
    (void)save_model_access(store_path, before);
    return std::unexpected(removed.error());
  }
  return after;
}

}  // namespace ondrel
