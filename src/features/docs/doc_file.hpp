// One file of a project for the docs reader's preview: the path must stay
// inside the project folder. The path is resolved (links followed) and its
// real path must lie inside the folder's; on this computer the opened file
// is checked again by its descriptor, then classified and read up to its
// cap; on a host the same rules run through the host file service, and a
// look there that fails or tells no real path reads nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/desktop/attachments.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::docs {

inline constexpr const char* kNotInside = "not a path inside the project";
inline constexpr uint64_t kDocTextMax = 1048576;
inline constexpr uint64_t kDocImageMax = 8388608;

// The path's parts after trimming and dropping leading "./"; none for an
// empty, absolute or ".."-holding path.
std::optional<std::string> doc_relative_path(std::string_view path);

// A host that is not reached refuses with the host's code (not_connected).
std::expected<FileContent, Failure> read_doc_file(HostFileService& host_files, const std::optional<std::string>& host,
                                                  const std::string& folder, std::string_view path);

}  // namespace ondrel::docs
