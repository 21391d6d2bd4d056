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

// The file's text as it is, for the page to check and word its faults (a
// file that is not JSON stays where the person can fix it); the empty text
// when there is no file. A link named keys.json is followed; a folder or a
// pipe is "It is not a file.", more than 64 KB "It is larger than 64 KB.".
std::expected<KeysFile, Failure> keys_file_load_at(const std::filesystem::path& path);
std::expected<void, Failure> keys_file_save_at(const std::filesystem::path& path, const std::string& json);

}  // namespace ondrel
