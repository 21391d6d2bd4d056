// The Orchestrator's start-up: the Lead token, the context of her launches
// and her registration as her conversations and terminals start and end.
#pragma once

#include <filesystem>

namespace ondrel {
class TerminalService;
}

namespace ondrel::orchestrator {

// Reads the kept Lead token and sets her folder (data/queen, made by the
// caller before she can launch), her MCP file (data/queen-mcp.json) and her
// brief; from now on her registration follows her sessions and the
// terminals of `terminals`.
void start(const std::filesystem::path& data, TerminalService& terminals);

}  // namespace ondrel::orchestrator
