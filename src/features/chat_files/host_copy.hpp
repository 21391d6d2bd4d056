// Copying a message's attachments into a private folder of the session on
// an SSH host, all files in one bash script over the host's connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace ondrel {

inline constexpr uint64_t kHostAttachTotalMax = 62914560;  // 60 MiB

// The host paths, one per local path in order, or one sentence.
std::expected<std::vector<std::string>, Failure> copy_files_to_host(const std::string& host, const std::string& id,
                                                                    const std::vector<std::string>& paths);

// The folder named by the first "ATT " line, when it is absolute.
std::optional<std::string> parse_att_line(std::string_view text);

}  // namespace ondrel
