// Reading Claude Code's own file, which also holds every project's history
// and can grow to tens of megabytes: only the user server table and the
// entries of the wanted projects are built; the rest is checked as JSON and
// passed over.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::plugins {

// The top-level object with only "mcpServers" and "projects" (holding the
// wanted projects' entries) built, or the reader's error text. A text that
// is not JSON fails exactly as the library's reader words it.
std::expected<Json, std::string> read_claude_members(std::string_view text, const std::vector<std::string>& wanted);

// The same through the library's reader events alone: the reference the
// quick pass is measured against, and what words a failure.
std::expected<Json, std::string> read_claude_members_full(std::string_view text,
                                                          const std::vector<std::string>& wanted);

}  // namespace ondrel::plugins
