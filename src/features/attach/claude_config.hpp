// Where Claude Code keeps the person's configuration, and reading its JSON
// files, which are the person's own: best effort, links followed, bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json_read.hpp"

namespace ondrel {

// CLAUDE_CONFIG_DIR when set and not empty, else HOME/.claude (".claude"
// alone without HOME). The value is taken from the captured login-shell
// environment when it holds the variable (an empty value there means the
// default), else from this process's environment.
std::filesystem::path claude_config_dir();

// The file parsed as one JSON value; none when it is missing, unreadable,
// larger than `limit` (a line in the log tells it), not UTF-8 or not JSON.
// Claude's state file grows with its history and is read whole; a project's
// own files are read up to kProjectFileLimit.
std::optional<Json> read_json_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

}  // namespace ondrel
