// Which caller may run which of the application's cloud_* tools, as each
// tool's policy in the catalogue names. The gate is the one place where the
// core decides a class's tool rights; the interface's executor adds its own
// checks but never widens them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/caller/caller_registry.hpp"

namespace ondrel {

// Nothing when the call may go on, else the refusal sentence. Names are
// compared byte for byte.
std::optional<std::string> tool_gate(CallerKind kind, std::string_view tool);
// Who may call the tool: "every agent", "Orchestrator only",
// "Orchestrator, workers and Lead", ...
std::string tool_audience_label(std::string_view tool);
// True when the class may call the tool and an outside agent may not.
bool tool_open_to_class(CallerKind kind, std::string_view tool);

}  // namespace ondrel
