// keys.json: the person's keyboard shortcuts, read and written whole for the
// interface, which owns the content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kKeysFileMax = 65536;

std::filesystem::path keys_file_path();

// The file's place and its text as stored.
struct KeysFile {
  std::string path;
  std::string text;
  static constexpr std::string_view record_name = "KeysFile";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("path", &KeysFile::path), field("text", &KeysFile::text)}; }
};

// The empty text when there is no file. A file that is not
// JSON is moved aside as "keys.json.damaged" first (a later one beside it,
// as "keys.json.damaged.1" and so on), so a later save cannot overwrite it;
// so is a file that is not UTF-8 or larger than 64 KB, which still answers
// with its error. A link, a folder or a pipe under the name is not read.
std::expected<KeysFile, Failure> keys_file_load_at(const std::filesystem::path& path);
std::expected<void, Failure> keys_file_save_at(const std::filesystem::path& path, const std::string& json);

}  // namespace ondrel
