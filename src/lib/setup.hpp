// The set-up hook: runs once on the main thread before the window shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ondrel {

class AppHandle;
class Dispatcher;

// The application's data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier.
std::filesystem::path app_data_dir();

// 32 lower-case hexadecimal characters, fresh for each call.
std::string new_random_token();

std::expected<void, std::string> setup_hook(AppHandle& app, Dispatcher& dispatcher);

}  // namespace ondrel
