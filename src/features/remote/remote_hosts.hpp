// The host registry as the boot stores and the pending move-backs use it;
// the registry itself (file, reading rules, commands) is remote/registry.
#pragma once

#include <string_view>

#include "features/remote/registry.hpp"

namespace ondrel {

// The host alias rule (1 to 128 ASCII letters, digits, "-", ".", "@", "_",
// not beginning with "-").
bool is_valid_alias(std::string_view s);

// The registry as JSON, with the file's keys, order and omissions.
inline Json host_registry_json(const HostRegistry& r) { return registry_json(r); }

}  // namespace ondrel
