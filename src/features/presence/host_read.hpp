// A host's presence document as its companion tool prints it.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

// The printed output of "ondrel cloud presence --json" on the host (its
// exit status aside); none when the host or its tool cannot be reached.
std::optional<std::string> host_presence_output(const std::string& host);

}  // namespace ondrel
