/*
 * Tells whether a working folder lies in one of the folders listed under mac_agents in the host
 * registry. Both sides are resolved to canonical paths before comparing, so links and ".." cannot
 * change the answer. The command returns the resolved folder, or null.
 */
#include "hostpool/pool.hpp"

#include <algorithm>

#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "places.hpp"
#include "remote/registry.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Component by component, so /a/bc does not lie below /a/b.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Equal paths count as within, since outer is used up there too.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

std::optional<std::string> mac_pool_folder_path(const fs::path& data_dir, const std::string& home,
                                                const std::string& cwd) {
  HostRegistry registry = load_remote_hosts(data_dir);
  auto place = resolved(cwd);
  if (!place) return std::nullopt;
  for (const auto& folder : registry.mac_agents.folders) {
    // With home /home/u, "~/w" becomes /home/u/w. Dropping both characters matters: a remaining
    // "/w" would replace home when joined.
    fs::path path = folder.starts_with("~/") ? fs::path(home) / folder.substr(2) : fs::path(folder);
    auto allowed = resolved(path);
    if (allowed && is_within(*place, *allowed)) return place->string();
  }
  return std::nullopt;
}

void register_hostpool_commands(Dispatcher& d) {
  d.sync("mac_pool_folder", {"cwd"}, [](AppState& s, std::string cwd) -> Answer {
    auto inside = mac_pool_folder_path(s.data_dir, home_dir_or_root(), cwd);
    if (!inside) return nullptr;
    return *inside;
  });
}

}  // namespace ondrel
