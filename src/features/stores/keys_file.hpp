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
// JSON is moved aside as "keys.json.damaged" first (a later one beside it,
// as "keys.json.damaged.1" and so on), so a later save cannot overwrite it;
// so is a file that is not UTF-8 or larger than 64 KB, which still answers
// with its error. A link, a folder or a pipe under the name is not read.
std::expected<Json, std::string> keys_file_load_at(const std::filesystem::path& path);
std::expected<void, std::string> keys_file_save_at(const std::filesystem::path& path, const std::string& json);

}  // namespace ondrel
