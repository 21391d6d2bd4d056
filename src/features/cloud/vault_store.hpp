// Which team cloud each vault was last proven on: "vault-clouds.json" in
// the application's data folder (private to the person), read whole and
// written whole under one process-wide lock, nothing kept in memory. A file
// that cannot be read as the store reads as empty, and the next save
// replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

inline constexpr size_t kVaultProofLimit = 512;

// The vault's name trimmed, ASCII letters lower-cased.
std::string vault_key(std::string_view vault);

// The stored cloud of the vault's proof, or none.
std::optional<std::string> load_vault_clouds(const std::string& vault);
// Stores that the vault was seen on the origin of `cloud` now. A blank
// vault or a cloud without origin changes nothing; a failed write is dropped.
void save_vault_cloud_proof(const std::string& vault, const std::string& cloud);

// The same on a given file and clock, for tests.
std::optional<std::string> load_vault_clouds_at(const std::filesystem::path& file, const std::string& vault);
void save_vault_cloud_proof_at(const std::filesystem::path& file, const std::string& vault, const std::string& cloud,
                               const std::function<uint64_t()>& now_ms);

}  // namespace ondrel
