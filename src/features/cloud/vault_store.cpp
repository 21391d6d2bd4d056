#include "features/cloud/vault_store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud/status_object.hpp"
#include "records/record.hpp"

namespace ondrel {

namespace {

// A vault's proof of its cloud: an object with both keys once each (other
// keys skipped); any other form damages the file.
struct Proof {
  std::string cloud;
  uint64_t at = 0;

  static constexpr std::string_view record_name = "Proof";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() { return std::tuple{required("cloud", &Proof::cloud), required("at", &Proof::at)}; }
};
using ProofMap = std::map<std::string, Proof>;

std::mutex g_store_mu;

JsonStoreRules rules() {
  JsonStoreRules r;
  // The entry limit keeps the file small; no size of its own is refused.
  r.max_bytes = SIZE_MAX;
  r.private_data = true;
  // A damaged file reads as empty and the next save replaces it.
  r.keep_damaged = true;
  return r;
}

std::filesystem::path store_file() { return app_data_dir() / "vault-clouds.json"; }

std::expected<ProofMap, std::string> read_map(const StoredJson& stored) {
  // Parsed again with repeated keys kept, so a proof naming a key twice fails.
  auto placed = TRY(records::PlacedDocument::parse(stored.text));
  const Json& v = placed->root();
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  auto ver = v.find("v");
  auto vaults = v.find("vaults");
  if (ver == v.end() || vaults == v.end()) return std::unexpected(std::string("v and vaults are required"));
  auto version = TRY(json::read_as<uint32_t>(*ver));
  if (version != 2) return std::unexpected("format " + std::to_string(version) + " is not 2");
  if (!vaults->is_object()) return std::unexpected(std::string("vaults is not an object"));
  ProofMap out;
  for (auto it = vaults->begin(); it != vaults->end(); ++it) {
    if (!it.value().is_object()) return std::unexpected("proof " + it.key() + " is not an object");
    auto proof = records::read_value<Proof>(it.value());
    if (!proof) return std::unexpected("proof " + it.key() + ": " + proof.error().message);
    out[it.key()] = std::move(*proof);
  }
  return out;
}

std::optional<ProofMap> load_map(const std::filesystem::path& file) { return load_json_store(file, rules(), read_map); }

uint64_t vault_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string vault_key(std::string_view vault) { return text::ascii_lower(text::trim(vault)); }

std::optional<std::string> load_vault_clouds_at(const std::filesystem::path& file, const std::string& vault) {
  std::string key = vault_key(vault);
  if (key.empty()) return std::nullopt;
  std::lock_guard lk(g_store_mu);
  auto map = load_map(file);
  if (!map) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second.cloud;
}

void save_vault_cloud_proof_at(const std::filesystem::path& file, const std::string& vault, const std::string& cloud,
                               const std::function<uint64_t()>& now_ms) {
  std::string key = vault_key(vault);
  auto origin = cloud_origin(cloud);
  if (key.empty() || !origin) return;
  std::lock_guard lk(g_store_mu);
  // A damaged file starts the map afresh; its old content is dropped.
  ProofMap map = load_map(file).value_or(ProofMap{});
  // The time is taken under the lock, so a later save never stores an
  // earlier time than the one before it.
  map[key] = Proof{*origin, now_ms()};
  while (map.size() > kVaultProofLimit) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    map.erase(oldest);
  }
  Json vaults = Json::object();
  for (const auto& [k, p] : map) vaults[k] = Json{{"cloud", p.cloud}, {"at", p.at}};
  // A hidden temporary file of this write's own, renamed over the file.
  (void)write_json_file_atomic(file, Json{{"v", 2}, {"vaults", vaults}});
}

std::optional<std::string> load_vault_clouds(const std::string& vault) {
  return load_vault_clouds_at(store_file(), vault);
}

void save_vault_cloud_proof(const std::string& vault, const std::string& cloud) {
  save_vault_cloud_proof_at(store_file(), vault, cloud, vault_now_ms);
}

}  // namespace ondrel
