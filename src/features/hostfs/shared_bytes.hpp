// The bytes of a host file read, shared by the host-file read cache and
// every reader it hands them to.
#pragma once

#include <memory>
#include <string>

namespace ondrel {

using SharedBytes = std::shared_ptr<const std::string>;

}  // namespace ondrel
