#include "features/launch/queen_launch.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen.hpp"

namespace ondrel {

std::expected<QueenLaunchParts, std::string> queen_launch_parts(const std::filesystem::path& queen_mcp_path,
                                                                const OrchestratorStart& her, bool ondrel_serves_model,
                                                                bool strict, bool windows) {
  QueenArgsRequest args;
  args.strict = strict;
  args.windows_quoting = windows;
  args.restricted = her.ask;
  args.model = her.claude.model;
  args.model_from_ondrel = her.model_source && *her.model_source == "ondrel";
  // Ondrel's models only count for a conversation that asked for one.
  args.ondrel_serves_model = args.model_from_ondrel && ondrel_serves_model;
  // Without a conversation's own configuration (its key is no conversation
  // id, or the file could not be written) she still starts, on the
  // application's fixed one.
  auto file = write_queen_mcp_config(queen_mcp_path, her.claude.id);
  if (!file) log_line("queen conversation config", "%s", file.error().sentence.c_str());
  auto line = TRY(queen_agent_args(args));
  return QueenLaunchParts{file ? file->string() : queen_mcp_path.string(), line};
}

}  // namespace ondrel
