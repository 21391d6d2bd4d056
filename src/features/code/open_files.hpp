// The status of the files the editor holds open, for its outside-change
// check.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::code {

inline constexpr size_t kStatMaxPaths = 200;

// One entry per requested path (the first 200): {"path", "exists" true,
// "mtime_ms", "size"} for a regular file below the project, else {"path",
// "exists" false}.
std::expected<Json, Failure> stat_open_files(const HostArg& host, std::string_view cwd,
                                             const std::vector<std::string>& paths);

}  // namespace ondrel::code
