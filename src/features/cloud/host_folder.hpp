// The check that a project folder exists, here or on a host, before the
// companion tool is asked about it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace ondrel {

class HostFileService;

// None when the folder is a directory (links followed); else "folder not
// found" or "folder not found on the host" (without a code: each caller
// answers its own; a path holding a NUL names no folder and is not looked
// up), or "host unreachable: <host> (<error>)" with the code of
// the host's refusal (not_connected for a host that is not reached).
std::optional<Failure> cli_folder_failure(HostFileService& host_files, const std::optional<std::string>& host,
                                          const std::string& folder);

// The same check with a missing folder's failure coded no_folder, for a
// caller that tells it from an unreachable host.
std::optional<Failure> cli_folder_check(HostFileService& host_files, const std::optional<std::string>& host,
                                        const std::string& folder);

// The same check on a host, answering the folder's real path (links
// resolved) as the host told it; empty when the host did not tell it.
std::expected<std::string, Failure> host_folder_real_path(HostFileService& host_files, const std::string& host,
                                                          const std::string& folder);

// The same check's sentence alone.
std::optional<std::string> run_cli_read_on_host(HostFileService& host_files, const std::optional<std::string>& host,
                                                const std::string& folder);

}  // namespace ondrel
