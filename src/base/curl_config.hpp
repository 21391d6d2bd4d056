// Values of a curl configuration read from standard input ("--config -"),
// the way requests carry addresses, headers and bodies without putting them
// on a command line.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

// The text in double quotes with backslash, double quote, line feed,
// carriage return and tab escaped; every other byte as it is.
std::string curl_config_quote(std::string_view text);

}  // namespace ondrel
