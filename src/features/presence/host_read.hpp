// A host's presence document as its companion tool prints it.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

class HostFileService;

// The printed output of "ondrel cloud presence --json" on the host (its
// exit status aside); none when the host or its tool cannot be reached.
std::optional<std::string> host_presence_output(HostFileService& host_files, const std::string& host);

}  // namespace ondrel
