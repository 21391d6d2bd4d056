#include "features/launch/queen_launch.hpp"

#include "base/failure.hpp"
#include "features/orchestrator/conversations.hpp"

namespace ondrel {

std::expected<QueenLaunchParts, std::string> queen_launch_parts(const std::filesystem::path& queen_mcp_path,
                                                                const SpawnRequest& r, bool ondrel_serves_model,
                                                                const std::set<std::string>& unknown_tools) {
  QueenArgsRequest args;
  args.restricted = r.queen_ask;
  args.model = r.model;
  args.model_from_ondrel = r.model_source && *r.model_source == "ondrel";
  // Ondrel's models only count for a conversation that asked for one.
  args.ondrel_serves_model = args.model_from_ondrel && ondrel_serves_model;
  args.unknown_tools = unknown_tools;
  auto line = TRY(queen_agent_args(args));
  auto file = write_queen_mcp_config(queen_mcp_path, r.id);
  if (!file)
    return std::unexpected("The Orchestrator's MCP configuration could not be written (" + file.error().sentence +
                           "), so the conversation did not start.");
  return QueenLaunchParts{file->string(), line};
}

}  // namespace ondrel
