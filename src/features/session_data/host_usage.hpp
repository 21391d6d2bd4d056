// What the companion tool did in a conversation of a session on a host: its
// transcript is brought here through the host file service and read like a
// local one; the companion tool's statistics are not asked for there.
#pragma once

#include <string>

#include "features/companion/usage/usage.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

// The usage answer of conversation `id` in `cwd` on `host`: the starting
// answer when the host cannot be read or has no such transcript.
SessionUsage session_usage_on_host(HostFileService& host_files, const std::string& host, const std::string& cwd,
                                   const std::string& id);

}  // namespace ondrel::session_data
