// What the features that add to a session's launch add to it, and where in
// the start each addition is made. The launch names the steps, never the
// features: each contributing feature registers one function for its step
// (app/ does that at set-up), and the launch runs every step at its fixed
// place in the start, in the order the steps are declared below. A step with
// no contributor refuses the start rather than start a session without its
// part (a worker without its rights, say).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "records/role_records.hpp"

namespace ondrel {

struct AppState;

namespace launch_plan {

// The steps, in the order a start reaches them.
enum class Step : uint8_t {
  // Here: the companion's model proxy, started when it is not running.
  model_proxy,
  // Here, for a worker whose role's rights are enforced: the refusal when
  // nothing on this computer can enforce them (before any worktree is made).
  rights_check,
  // On a host, for a worker whose role's rights are enforced: the rights
  // document as a session file and the command's prefix that makes its
  // folders and names the document.
  host_rights,
  // Here: the project folder marked trusted for Claude Code (a failure is
  // only logged).
  folder_trust,
  // Here, for the same worker: its rights document written, the variables
  // that name it and its folders, and the rights hook its settings carry.
  rights_here,
  // Here, once the settings carry the rights hook, for a worker that writes
  // its own worktree: the shared compiler cache's variables.
  compiler_cache,
  // A worker whose role reaches the application's tools: its MCP
  // configuration (a file here; on a host the launch leads it through the
  // bridge).
  worker_tools,
  // The team's binding rules for the folder (a start here).
  team_rules,
  // On a host, once the session's files are written there: the files of
  // sessions that are gone are swept, off the start's path.
  host_sweep,
};
inline constexpr std::array kSteps{Step::model_proxy,  Step::rights_check, Step::host_rights,
                                   Step::folder_trust, Step::rights_here,  Step::compiler_cache,
                                   Step::worker_tools, Step::team_rules,   Step::host_sweep};

// The step's name, as a refusal names it.
std::string_view step_name(Step s);

// What a contributor reads of the start.
struct LaunchFacts {
  AppState& state;
  std::string session_id;
  std::optional<std::string> claude_session_id;
  // The host it starts on; none for this computer.
  std::optional<std::string> host;
  // The folder it runs in (on a host, as the host's probe found it), the
  // host's home and its ondrel program.
  std::string folder;
  std::string host_home;
  std::optional<std::string> ondrel_bin;
  std::optional<uint64_t> task;
  std::optional<std::string> spawned_by;
  // The session's role, and the role whose rights are enforced (none when
  // rights are off or the role has none).
  std::optional<Role> role, rights_role;
  bool orchestrator = false;
};

// What the contributors add.
struct LaunchPlan {
  // Shell text put before the command (a host's line).
  std::string prefix;
  // Whether the model proxy here answers, and its port.
  bool proxy_ready = false;
  uint16_t proxy_port = 0;
  // Variables of the command's environment (a start here).
  std::vector<std::pair<std::string, std::string>> env;
  // The session's settings must carry the rights hook.
  bool rights_hook = false;
  // Files of the host session folder: name, content.
  std::vector<std::pair<std::string, std::string>> files;
  // MCP configuration files on this computer.
  std::vector<std::filesystem::path> mcp_configs;
  // Rules the agent is given as its system prompt and before its first
  // message.
  std::optional<std::string> system_prompt;
};

using Contribute = std::expected<void, Failure> (*)(const LaunchFacts&, LaunchPlan&);

// The contributors, one per step.
class Contributors {
 public:
  // Refuses a second contributor for a step.
  std::expected<void, Failure> add(Step step, std::string_view name, Contribute add);
  // Runs the step's contributor; a step nobody registered refuses.
  std::expected<void, Failure> run(Step step, const LaunchFacts& facts, LaunchPlan& plan) const;
  // The name of the step's contributor; empty when none registered.
  std::string_view name_of(Step step) const;

 private:
  struct Entry {
    std::string_view name;
    Contribute add = nullptr;
  };
  std::array<Entry, kSteps.size()> entries_{};
};

// The application's contributors: filled once at set-up, before any session
// starts, and only read after that.
Contributors& contributors();

}  // namespace launch_plan
}  // namespace ondrel
