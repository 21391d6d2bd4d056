// The person's profile picture, kept as avatar.png in the data folder and
// handed to the page in base64.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

class Dispatcher;

// The stored picture in base64 (standard alphabet, padded), or none when
// there is none or it cannot be read.
std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir);

}  // namespace ondrel
