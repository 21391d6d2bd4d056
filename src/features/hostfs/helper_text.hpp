// The host file service's program text, which the core carries and sends to
// a host on every start, and the remote command line that runs it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel {

// The python3 program, byte for byte as written to the service's input.
std::string_view hostfs_helper_text();

// "python3 -I -u -c '<one-liner>'": python3 reads the first `length` bytes of
// its standard input, compiles them as `hostfs_helper` and runs them; the
// rest of the input is the request stream.
std::string hostfs_bootstrap_line(size_t length);

}  // namespace ondrel
