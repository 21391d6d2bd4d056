// Bringing a linked project's local tasks into its vault through the
// companion tool, with a short report of what went and what stayed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// The report read from the tool's standard output, or none when it cannot be read.
std::optional<Json> read_bring_answer(std::string_view stdout_text);
// `host` already normalised (none for this computer).
Json bring_local_tasks_to_vault(const std::optional<std::string>& host, const std::string& folder,
                                const std::string& vault);

}  // namespace ondrel
