// Opening links, files and folders with the desktop's programs, each command
// with its own rule of what it will open.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace ondrel {

class HostFileService;

class Dispatcher;

// How programs are started for the desktop: `start` without waiting (the
// streams on the null device), `run_ok` waiting for a zero status. Tests
// replace it so nothing is really opened.
struct DesktopLauncher {
  std::function<std::expected<void, Failure>(const process::Command&)> start;
  std::function<bool(const process::Command&)> run_ok;
};
void set_desktop_launcher(DesktopLauncher launcher);
void reset_desktop_launcher();

using Opened = std::expected<void, Failure>;

Opened spawn_xdg_open(const process::Command& cmd);
Opened xdg_open_path(const std::string& target);
// Executables and script-like files are shown in the file manager instead.
Opened open_path_safely(const std::string& path);
// Shows the path in the file manager on a thread of its own ("reveal").
Opened reveal_in_file_manager(const std::string& path);
Opened reveal_folder(const std::string& path);
Opened open_artifact_path(const std::string& path, bool reveal);

// "%XX" for every byte but ASCII letters, digits, "-", ".", "/", "_", "~".
std::string percent_encode_path(std::string_view path);

bool open_url_allowed(std::string_view url);
// The work of open_link on this computer (host none) or a host, whose
// files are opened from a copy in the data folder's remote file cache.
Opened open_link_work(HostFileService& host_files, const std::filesystem::path& data_dir, const std::string& target,
                      const std::string& cwd, bool reveal, const std::optional<std::string>& host);
// A file reference without its ":line[:column]" suffixes.
std::string strip_position(std::string_view reference);

}  // namespace ondrel
