// workspace.json: the interface's whole workspace document, kept byte for
// byte across restarts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/failure.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kWorkspaceFileMax = 64u << 20;

// Refuses text that is not JSON or larger than 64 MB; otherwise writes it
// whole, private to this account, through "workspace.json.tmp" and a rename.
// A rename that fails leaves the temporary file with the new document.
std::expected<void, Failure> write_workspace_file(const std::filesystem::path& path, const std::string& json);

// The stored text, or the empty text when there is none or it cannot be
// read. A file that is not JSON (or not text, or larger than 64 MB) is moved
// aside as "workspace.json.damaged" first (a later one beside it, as
// "workspace.json.damaged.1" and so on), so the next save cannot overwrite
// it. A link under the name is read through when it leads to a file (and a
// damaged file behind it stays where it is); a folder, a pipe or a device is
// not read.
std::string read_workspace_file(const std::filesystem::path& path);

}  // namespace ondrel
