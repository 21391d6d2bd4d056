#include "features/hostfs/pool.hpp"

#include <algorithm>

#include "app_api/app_state.hpp"
#include "base/places.hpp"
#include "features/remote/registry.hpp"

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
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

std::optional<std::string> mac_pool_folder_path(const fs::path& data_dir, const std::string& home,
                                                const std::string& cwd) {
  // A path holding a NUL byte names no folder (the system would read it cut
  // short at the NUL).
  if (cwd.find('\0') != std::string::npos) return std::nullopt;
  HostRegistry registry = load_remote_hosts(data_dir);
  auto place = resolved(cwd);
  if (!place) return std::nullopt;
  for (const auto& folder : registry.mac_agents.folders) {
    // "~/" joins the home folder with the rest as text: "~//x" lies below
    // the home folder, where a path join would take "/x" alone.
    fs::path path = folder.starts_with("~/") ? fs::path(home + "/" + folder.substr(2)) : fs::path(folder);
    auto allowed = resolved(path);
    if (allowed && is_within(*place, *allowed)) return place->string();
  }
  return std::nullopt;
}

}  // namespace ondrel
