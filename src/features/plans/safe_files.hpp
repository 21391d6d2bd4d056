// File helpers the decision records are built on: reads that never follow
// a link below a trusted root, and whole-file writes here or on a host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

// The file `name` in the folders `folders` below `root`, opened read-only
// without following a link at any folder or at the file (links inside the
// root path itself are followed). Only a regular file with exactly one hard
// link opens: a second link could lead anywhere outside the project.
std::optional<UniqueFd> open_nofollow(const std::filesystem::path& root, const std::vector<std::string>& folders,
                                      const std::string& name);

// Writes `bytes` whole to `path`, on this computer (no host) or through the
// host's file service, and answers the written file's state. With `mkdirs`
// missing parent folders are made. Here the data goes to a fresh temporary
// name in the same folder, created exclusively and renamed over the path, so
// a failed write keeps the old file. The file gets the mode of `mode_from`
// when it can be read, else that of an ordinary new file (0666 less the
// umask). On a host the cached copy of the file is dropped afterwards.
std::expected<StatRecord, std::string> hostfs_write_file(HostFileService& host_files, const HostArg& host,
                                                         const std::string& path, const std::string& bytes,
                                                         const std::optional<std::string>& mode_from, bool mkdirs);

}  // namespace ondrel
