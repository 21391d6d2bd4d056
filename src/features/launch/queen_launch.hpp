// What an Orchestrator conversation adds to a Claude Code start: its own MCP
// configuration (with its session header) and her extra arguments.
#pragma once

#include <expected>
#include <string>

#include "features/launch/session_start.hpp"

namespace ondrel {

struct QueenLaunchParts {
  std::string mcp_config;  // the conversation's queen-mcp-<id>.json
  std::string agent_args;  // each argument begins with its own space
};

// Equips the conversation (its MCP file, its caller class) and builds her
// arguments; `ondrel_serves_model` tells whether models from Ondrel can be
// had now; `strict` (the attach plan brought an MCP configuration of its
// own) keeps the person's other MCP servers out; `windows`: the words are
// quoted for PowerShell. A refusal is the sentence the person is shown.
std::expected<QueenLaunchParts, std::string> queen_launch_parts(const std::filesystem::path& queen_mcp_path,
                                                                const OrchestratorStart& her, bool ondrel_serves_model,
                                                                bool strict = false, bool windows = false);

}  // namespace ondrel
