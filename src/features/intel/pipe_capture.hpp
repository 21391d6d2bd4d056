// The capture of a companion-tool child's output pipe: at most 64 KiB kept,
// the rest read and dropped so the child never blocks on a full pipe.
#pragma once

#include <cstddef>
#include <string>

#include "base/fd.hpp"

namespace ondrel::intel {

inline constexpr size_t kPipeKeep = 65536;

// Reads the pipe to its end, keeps the first 65,536 bytes, closes it and
// gives the kept bytes as text (invalid UTF-8 replaced).
std::string read_pipe_capped(UniqueFd pipe);

}  // namespace ondrel::intel
