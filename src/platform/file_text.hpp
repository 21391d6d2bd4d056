// Whole-file reads for small stores in the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace ondrel
