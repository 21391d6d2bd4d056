/*
 * Finds the Landing host's status file by reading `state_dir` from its TOML configuration. An
 * unreadable configuration gives no path at all, while one that is readable but malformed gives
 * the default folder.
 */
#include "features/team_stop/landing.hpp"

#include <toml++/toml.h>

#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kConfigLimit = 1u << 20;

fs::path state_folder(const std::string& raw, const fs::path& config_dir, const fs::path& home) {
  std::string dir(text::trim(raw));
  // A blank value gives "state" beside the configuration's folder: for "queue/etc" that is
  // "queue/state", the same as the default.
  if (dir.empty()) return config_dir.parent_path() / "state";
  if (dir == "~") return home;
  // Only the plain home form is expanded; "~name/x" falls through and is taken as a relative path.
  if (dir.starts_with("~/") || dir.starts_with("~\\")) return home / dir.substr(2);
  fs::path p(dir);
  if (p.is_absolute()) return p;
  return config_dir / p;
}

}  // namespace

fs::path landing_home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path();
}

std::optional<fs::path> landing_status_path(const fs::path& root, const fs::path& home) {
  fs::path queue = root / "queue";
  fs::path config = queue / "etc" / "ondrel-host.toml";
  auto content = read_file(config, kConfigLimit);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  fs::path state = queue / "state";
  try {
    toml::table table = toml::parse(*content);
    // A `state_dir` that is absent or not a string leaves the default in place.
    if (auto dir = table["state_dir"].value<std::string>()) state = state_folder(*dir, config.parent_path(), home);
  } catch (const toml::parse_error&) {
    // A configuration that does not parse keeps the default state folder.
  }
  return state / "status.json";
}

}  // namespace ondrel
