// How a host's session of the host file service comes to be: the command
// that makes its child on the host and the step run on the host before it
// starts. HostFileService takes both; its state keeps them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace ondrel {

// How a session's child is made from the host and the remote command line
// (HostFileService takes one; an empty one is ssh over the host's shared
// connection). Tests put a local shell in its place.
using HostfsTransport = std::function<process::Command(const std::string& host, const std::string& remote_line)>;
// What must be done on a host before the service starts there; an error
// sentence stops the start (HostFileService::set_preparation_step).
using HostPreparationStep = std::function<std::optional<std::string>(const std::string& host)>;

}  // namespace ondrel
