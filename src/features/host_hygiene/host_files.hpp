// Private files written into a folder on a host in one script: each file
// travels in base64, is decoded into a temporary file beside its target and
// moved over it, so every file is complete or absent (folder 0700, files
// 0600).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::host_hygiene {

using HostFileList = std::vector<std::pair<std::string, std::string>>;  // (name, content bytes)

// A path as one single-quoted shell word, an inner ' written as '\''.
std::string single_quote(std::string_view text);

// The ids that pass `keep`, joined by single spaces: how lists of checked
// ids go into a host script's line.
std::string joined_ids(const std::vector<std::string>& ids, bool (*keep)(std::string_view));

// The script that writes the files (pure); the error is the refusal of the
// first file name that is empty or holds anything but letters, digits,
// "-", "." and "_".
std::expected<std::string, std::string> host_write_script(std::string_view folder, const HostFileList& files);

// Writes the files into the folder on the host (30 s).
std::expected<void, std::string> host_write_file_b64(const std::string& host, std::string_view folder,
                                                     const HostFileList& files);

}  // namespace ondrel::host_hygiene
