// The session ids the interface stored in its workspace file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// The "id" texts of the file's "sessions" array, in order (other entries are
// skipped); none when the file does not read, is no JSON or has no such
// array.
std::optional<std::vector<std::string>> read_session_list(const std::filesystem::path& path);

}  // namespace ondrel
