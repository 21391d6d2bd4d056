// The text of one file that a knowledge entry is anchored to, for the
// knowledge sheet's preview: only a regular file inside the project folder,
// at most 256 KiB and not binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::intel {

inline constexpr uint64_t kPreviewByteCap = 262144;

// {ok: true, path, content}, or {ok: false, [path | missing], reason}.
Json anchor_file_preview(const std::optional<std::string>& host, const std::string& folder, const std::string& path);

}  // namespace ondrel::intel
