// The Orchestrator's start-up: the Lead token, the context of her launches
// and her registration as her conversations and terminals start and end.
#pragma once

#include <filesystem>

namespace ondrel {
class TerminalService;
}

namespace ondrel::orchestrator {

// Reads the kept Lead token; from now on her registration follows her
// sessions and the terminals of `terminals`.
void start(const std::filesystem::path& data, TerminalService& terminals);
// Sets her folder (data/queen), her MCP file (data/queen-mcp.json) and her
// brief for her launches; called once both are made.
void open_launch_context(const std::filesystem::path& data);

}  // namespace ondrel::orchestrator
