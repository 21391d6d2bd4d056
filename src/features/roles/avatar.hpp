// The person's profile picture, kept as avatar.png in the data folder and
// handed to the page in base64.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace ondrel {

class Dispatcher;

// The largest picture read; a larger file reads as none.
inline constexpr size_t kAvatarMax = 8u << 20;
// The largest picture stored.
inline constexpr size_t kAvatarSaveMax = 4u << 20;

// The stored picture in base64 (standard alphabet, padded), or none when
// there is none or it cannot be read: a link, a pipe or anything else that
// is not a regular file under the name, or a file over kAvatarMax.
std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir);

// Stores the picture given in base64 (standard alphabet, canonical padding)
// as avatar.png, written into that file directly (made, or emptied and
// written, keeping its mode); none removes the stored picture. A picture
// over kAvatarSaveMax or text that does not decode is refused and the
// stored picture stays. A failed write answers the system's error text.
std::expected<void, Failure> save_avatar_base64(const std::filesystem::path& data_dir,
                                                const std::optional<std::string>& data);

}  // namespace ondrel
