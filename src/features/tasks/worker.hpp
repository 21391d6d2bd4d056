// Task pickup (the companion tool's worker mode) on this computer: its
// status read from the tool's labelled lines, its resume, and the plan of
// what turning it on for a project would send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

std::optional<std::string> find_labelled_line(std::string_view text, std::string_view label);
// The status answer from the plain status output (exit status given).
Json worker_status_from_text(const std::string& text, bool exited_ok);
Json worker_status(const std::string& folder);
Json resume_worker_mode();
Json worker_plan_failed();
Json worker_plan_from_status(bool exited_ok, const std::string& stdout_text);
Json plan_worker_turn_on(const std::string& cwd);

}  // namespace ondrel
