#include "features/cloud_runs/tool_run.hpp"

#include "base/login_env.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::cloud_runs {

std::expected<process::Command, Failure> tool_command(const std::vector<std::string>& args, const std::string& folder) {
  auto program = locate_ondrel_program();
  if (!program) return std::unexpected(Failure(ErrorCode::not_installed, "ondrel was not found on this computer"));
  auto cmd = process::Command::argv(*program, args);
  if (LoginEnv env = login_shell_env())
    for (const auto& [k, v] : *env) cmd.env(k, v);
  cmd.env("NO_COLOR", "1");
  // The tool sees the project the folder belongs to, as every other run of
  // it does: its main checkout as the root, or the folder itself without one.
  if (auto root = cli_project_root(folder)) {
    cmd.in(*root).env("ONDREL_PROJECT_ROOT", *root);
  } else {
    if (!folder.empty()) cmd.in(folder);
    cmd.unset("ONDREL_PROJECT_ROOT");
    std::erase_if(cmd.set_env, [](const auto& p) { return p.first == "ONDREL_PROJECT_ROOT"; });
  }
  return cmd;
}

std::expected<ToolOutput, Failure> run_tool(const std::vector<std::string>& args, const std::string& folder,
                                            const std::optional<std::string>& input, std::chrono::seconds limit) {
  auto cmd = TRY(tool_command(args, folder));
  auto r = process::run(cmd, {.input = input, .output_cap = kToolOutputCap, .time_limit = limit});
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->timed_out) return std::unexpected(Failure(ErrorCode::timed_out, "ondrel did not answer in time"));
  if (r->out_truncated) return std::unexpected(Failure(ErrorCode::too_large, "ondrel printed more than 16 MiB"));
  // Output cut at the cap is not a successful answer.
  return ToolOutput{std::move(r->out), std::move(r->err), r->success()};
}

}  // namespace ondrel::cloud_runs
