/*
 * Answers the alias check by passing it to is_valid_host_name.
 */
#include "features/remote/remote_hosts.hpp"

#include "base/places.hpp"

namespace ondrel {

bool is_valid_alias(std::string_view s) { return is_valid_host_name(s); }

}  // namespace ondrel
