#include "features/attach/attach_commands_logic.hpp"

#include "base/text.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/settings_scan.hpp"
#include "records/record_helpers.hpp"

namespace ondrel {

ModeOffer mode_offer(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                     const std::filesystem::path& cwd) {
  auto scan = read_claude_settings_scopes(claude_dir, state_file, cwd);
  if (scan.mcp_scope || find_ondrel_cli()) return {true, ""};
  return {false, "Install Ondrel on this computer to use Replace."};
}

Json mode_offer_body(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                     const std::filesystem::path& cwd) {
  return write_record(mode_offer(claude_dir, state_file, cwd));
}

std::expected<std::string, Failure> claude_version_line(const std::expected<process::TimedRun, Failure>& run) {
  if (!run) return std::unexpected(run.error());
  if (run->status.success())
    if (auto line = mentions_claude_code(std::string_view(process::utf8_lossy(run->out)))) return *line;
  return std::unexpected(Failure(ErrorCode::not_installed, "claude not found on the login PATH"));
}

}  // namespace ondrel
