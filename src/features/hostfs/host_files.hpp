// Small pieces on top of the host-aware helpers that several features share:
// local copies of host files in the remote file cache and the argument lists
// of the companion tool on a host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class HostFileService;

// The remote file cache: "remote/files" in the data folder.
std::filesystem::path remote_files_dir(const std::filesystem::path& data_dir);

// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);
// The cache folder's component for a host name: bytes other than ASCII
// letters, digits, "-", "_", "@" and "." as "%XX", and the first "." of the
// names "." and "..", so no host name makes ".", ".." or a path.
std::string host_cache_component(std::string_view host);
// The copy's file name for a host path's last name: the name itself, but
// ".stamp" and a name beginning ".part-" with their "." written "%2E", so a
// copy never meets the folder's own stamp or part files.
std::string cached_copy_name(std::string_view name);

// A local copy of a host file in the remote file cache of the data folder
// (the path itself without a host), made once and answered again while the
// host file is unchanged or the host cannot be reached. Fails with "not a
// file", "missing", "too large" (codes not_a_file, missing, too_large), a host
// error (with its code: not_connected for a host that is not reached) or the
// system's text.
std::expected<std::string, Failure> cache_remote_file(HostFileService& files, const std::filesystem::path& data_dir,
                                                      const std::optional<std::string>& host, const std::string& path,
                                                      uint64_t cap);

std::vector<std::string> host_cloud_status_args();
std::vector<std::string> host_tasks_args(const std::string& verb, uint64_t task, const std::vector<std::string>& more,
                                         const std::optional<std::pair<std::string, std::string>>& pair);
std::vector<std::string> host_bus_post_args(const std::vector<std::string>& recipients, const std::string& message,
                                            const std::optional<std::string>& thread,
                                            const std::optional<std::string>& category,
                                            const std::string& project_root);

}  // namespace ondrel
