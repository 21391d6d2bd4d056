#include "features/attach/launch_parts.hpp"

#include "base/log.hpp"
#include "features/attach/folder_trust.hpp"

namespace ondrel::attach {

namespace {

// Claude Code then does not stop at its trust question; a folder that
// cannot be marked still starts.
std::expected<void, Failure> folder_trust(const launch_plan::LaunchFacts& f, launch_plan::LaunchPlan&) {
  if (auto trusted = accept_claude_project_trust(f.folder); !trusted)
    log_line("folder trust", "%s", trusted.error().sentence.c_str());
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  return c.add(launch_plan::Step::folder_trust, "attach", folder_trust);
}

}  // namespace ondrel::attach
