// Where a project's secrets come from: "secret-grants.json" (per project
// and name, a 1Password reference or the name of a value kept in the
// desktop keyring) and "secret-items.json" (per project hash, the names of
// the values kept for it in the keyring). Neither file ever holds a value.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::secret_request {

inline constexpr std::string_view kGrantsFile = "secret-grants.json";
inline constexpr std::string_view kItemsFile = "secret-items.json";
inline constexpr std::string_view kKeyringService = "Ondrel";

inline constexpr std::string_view kBadOpReference = "A 1Password reference looks like op://vault/item/field.";
inline constexpr std::string_view kNotKept = "Only a reference or an item of this project is kept.";
inline constexpr std::string_view kNotSecretName = "Not a secret name.";

// A 1Password reference ("op://vault/item/field").
struct OpReference {
  std::string reference;
  bool operator==(const OpReference&) const = default;
};
// A keyring item by its full item name ("secret:<hash>:<NAME>").
struct KeyringItem {
  std::string item;
  bool operator==(const KeyringItem&) const = default;
};
// A value the person pasted on the card; never written to a file.
struct PastedValue {
  std::string value;
  bool operator==(const PastedValue&) const = default;
};
using SecretSource = std::variant<OpReference, KeyringItem, PastedValue>;

// "1Password", "keyring" or "pasted".
std::string_view source_word(const SecretSource& source);

// 1 to 64 bytes: an ASCII letter or "_" first, then letters, digits or "_".
bool is_secret_name(std::string_view name);

// The first 12 hex digits of the SHA-256 of the project string.
std::string project_hash(std::string_view project);
// "secret:" + project_hash + ":" + name.
std::string keyring_entry_name(std::string_view project, std::string_view name);

// The trimmed reference, or kBadOpReference.
std::expected<std::string, std::string> check_op_reference(std::string_view text);

// The names kept for the project in the keyring: valid names only, sorted,
// without duplicates. An empty project keeps nothing.
std::vector<std::string> kept_items(const std::filesystem::path& data_dir, std::string_view project);
std::expected<void, Failure> add_kept_item(const std::filesystem::path& data_dir, std::string_view project,
                                           std::string_view name);

// The record a grant file keeps for the source, or none for a pasted value
// and for an item of another project.
std::optional<Json> kept_source_record(std::string_view project, const SecretSource& source);

std::expected<void, Failure> record_grant(const std::filesystem::path& data_dir, std::string_view project,
                                          std::string_view name, const SecretSource& source);
std::optional<SecretSource> read_grant(const std::filesystem::path& data_dir, std::string_view project,
                                       std::string_view name);
// Removes the name's grant (the project goes with its last name); the kept
// items and the keyring stay as they are.
std::expected<void, Failure> forget_grant(const std::filesystem::path& data_dir, std::string_view project,
                                          std::string_view name);

}  // namespace ondrel::secret_request
