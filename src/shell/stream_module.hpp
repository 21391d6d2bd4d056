// Where WebKit loads the web process module that carries the page's byte
// streams from. WebKit loads a module by its path (every module in the
// folder it is given), so the module beside the program is used only when it
// is the application's own (base/own_files), and what is loaded
// is a copy of the checked file in a folder of the data folder that only
// this account can change.
#pragma once

#include <expected>
#include <filesystem>

#include "base/failure.hpp"

namespace ondrel::shell {

// The web process module's file name, looked for in web-extensions/ beside
// the executable (the build folder), then in an installed layout.
inline constexpr const char* kStreamExtensionFile = "libondrel-stream-extension.so";

// The private folder holding the copy of the module found in web-extensions/
// beside `exe` (the build folder) or, installed, in
// lib/ondrel-workspace/web-extensions next to bin/. The failure's code is
// not_installed when neither has it; otherwise the sentence says why it is
// not used, and the page gets a terminal's output as events.
std::expected<std::filesystem::path, Failure> stream_module_folder(const std::filesystem::path& exe,
                                                                   const std::filesystem::path& data);

}  // namespace ondrel::shell
