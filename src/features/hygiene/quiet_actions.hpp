// Switches of the companion tool that need no dialogue (its service, its
// proxy, secrets detection, usage data), run without a terminal. Only the
// fixed command lines below ever run.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/companion/client/runners.hpp"

namespace ondrel::hygiene {

// The command line of a quiet action, or none for any other text (matched
// exactly, with its case).
std::optional<std::string> quiet_command_for(std::string_view action);

// Sets the "stopped by you" mark for the service's stop and disable, clears
// it for start and enable; any other text changes nothing.
void apply_service_action(std::string_view action);

// The sentence of a failed command: its first non-blank line of standard
// error, else of standard output, trimmed and cut to 200 characters; "Ondrel
// refused it." when there is none.
std::string quiet_failure_text(const CliOutput& out);

// Runs the action; the companion tool's cached state is forgotten whatever
// the outcome.
std::expected<void, std::string> run_quiet_action(std::string_view action);

}  // namespace ondrel::hygiene
