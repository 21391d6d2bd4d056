/*
 * Keeps the registry of remote hosts in a JSON file and corrects it on the way in and out. Loading
 * falls back to the default registry and normalises only the pool; saving also drops invalid and
 * repeated aliases, shortens labels and makes the default name a kept host or "local". What is
 * written goes through written_registry, which leaves out a default pool and any no_proxy other
 * than refuse. save_remote_hosts returns the corrected registry, which can differ from the one
 * passed in.
 */
#include "features/remote/registry.hpp"

#include <mutex>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/remote/machine_hosts.hpp"
#include "records/record.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRegistryLimit = 16u << 20;

std::mutex g_save_mu;

// The first `n` characters of valid UTF-8.
std::string first_chars(std::string_view s, size_t n) {
  // i is a byte offset and count a number of characters, so the cut falls between code points:
  // with n = 60, sixty two-byte letters keep 120 bytes.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Decides whether the pool is written at all. A new member of MacAgents has to be compared here
// too, or a pool that differs only in it would be left out of the file.
bool pool_is_default(const MacAgents& pool) {
  MacAgents d = default_host_pool();
  return pool.on == d.on && pool.slots == d.slots && pool.folders == d.folders;
}

// A damaged file reads as the default registry and stays where it is; the
// next save replaces it.
constexpr JsonStoreRules kRegistryStore{
    .max_bytes = kRegistryLimit, .flush = JsonStoreFlush::none, .keep_damaged = true};

std::expected<HostRegistry, std::string> registry_of(const StoredJson& s) {
  return read_record_text<HostRegistry>(s.text);
}

}  // namespace

MacAgents default_host_pool() { return MacAgents{}; }

HostRegistry default_host_registry() {
  HostRegistry r;
  r.default_host = "local";
  r.queen_remote = false;
  return r;
}

MacAgents normalize_host_pool(MacAgents pool) {
  if (pool.slots == 0) pool.slots = 1;
  if (pool.slots > 12) pool.slots = 12;
  std::vector<std::string> kept;
  for (const auto& entry : pool.folders) {
    std::string_view f = text::trim(entry);
    while (!f.empty() && f.back() == '/') f.remove_suffix(1);
    if (f.empty() || f.size() > 1024) continue;
    // Trailing slashes are gone by now, so "/" has become empty and "~/" has become "~"; neither
    // is kept. "/srv/a//" and "/srv/a" both arrive as "/srv/a" and count once.
    bool ok = (f.front() == '/' && f.size() >= 2) || (f.starts_with("~/") && f.size() >= 3);
    // A NUL would cut the folder short where the system reads it.
    if (!ok || f.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) continue;
    if (std::find(kept.begin(), kept.end(), f) != kept.end()) continue;
    kept.emplace_back(f);
    // Refused or repeated entries take none of the 16 places.
    if (kept.size() == 16) break;
  }
  pool.folders = std::move(kept);
  return pool;
}

WrittenRegistry written_registry(const HostRegistry& registry) {
  WrittenRegistry out;
  for (const auto& h : registry.hosts)
    out.hosts.push_back(
        {h.alias, h.label, h.no_proxy == NoProxy::refuse ? std::optional(NoProxy::refuse) : std::nullopt});
  out.default_host = registry.default_host;
  out.queen_remote = registry.queen_remote;
  if (!pool_is_default(registry.mac_agents)) out.mac_agents = registry.mac_agents;
  return out;
}

Json registry_json(const HostRegistry& registry) { return write_record(written_registry(registry)); }

HostRegistry load_remote_hosts(const fs::path& data_dir) {
  HostRegistry reg =
      load_json_store(data_dir / kRegistryFile, kRegistryStore, registry_of).value_or(default_host_registry());
  reg.mac_agents = normalize_host_pool(std::move(reg.mac_agents));
  return reg;
}

std::expected<HostRegistry, std::string> save_remote_hosts(const fs::path& data_dir, HostRegistry registry) {
  std::vector<Host> kept;
  for (auto& h : registry.hosts) {
    if (!is_valid_host_name(h.alias)) continue;
    // The first entry of an alias wins; later ones are dropped with their label and no_proxy.
    bool seen = false;
    for (const auto& k : kept) seen = seen || k.alias == h.alias;
    if (seen) continue;
    h.label = first_chars(text::trim(h.label), 60);
    kept.push_back(std::move(h));
  }
  registry.hosts = std::move(kept);
  registry.mac_agents = normalize_host_pool(std::move(registry.mac_agents));
  if (registry.default_host != "local") {
    bool named = false;
    for (const auto& h : registry.hosts) named = named || h.alias == registry.default_host;
    // The filter above may have removed the default host, so this comes after it: with a and b
    // kept and c as the default, a becomes the default.
    if (!named) registry.default_host = registry.hosts.empty() ? "local" : registry.hosts.front().alias;
  }

  std::lock_guard lk(g_save_mu);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  fs::path path = data_dir / kRegistryFile;
  if (auto w = write_json_store(path, json::dump(registry_json(registry), 2), kRegistryStore); !w)
    return std::unexpected(w.error().err ? os_error_text(w.error().err) : w.error().message);
  return registry;
}

std::vector<std::string> ssh_config_aliases(const fs::path& home) {
  std::vector<std::string> out;
  for (auto& c : machine_hosts(home.string()))
    if (is_valid_host_name(c.name)) out.push_back(std::move(c.name));
  return out;
}

std::vector<std::string> ssh_config_aliases() { return ssh_config_aliases(text::env_text("HOME").value_or("")); }

}  // namespace ondrel
