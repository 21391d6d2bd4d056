// The check that a project folder exists, here or on a host, before the
// companion tool is asked about it.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

// None when the folder is a directory (links followed); else "folder not
// found", "folder not found on the host" or "host unreachable: <host> (<error>)".
std::optional<std::string> run_cli_read_on_host(const std::optional<std::string>& host, const std::string& folder);

}  // namespace ondrel
