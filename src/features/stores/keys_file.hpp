// keys.json: the person's keyboard shortcuts, read and written whole for the
// interface, which owns the content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kKeysFileMax = 65536;

std::filesystem::path keys_file_path();

// {path, text}; the empty text when there is no file. A file that is not
// JSON is moved aside as "keys.json.damaged" first, so a later save cannot
// overwrite it.
std::expected<Json, std::string> keys_file_load_at(const std::filesystem::path& path);
std::expected<void, std::string> keys_file_save_at(const std::filesystem::path& path, const std::string& json);

// Moves a damaged store aside as "<name>.damaged"; the error is the system's.
std::expected<void, std::string> move_damaged_aside(const std::filesystem::path& path);

}  // namespace ondrel
