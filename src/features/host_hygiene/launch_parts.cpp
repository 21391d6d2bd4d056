#include "features/host_hygiene/launch_parts.hpp"

#include "app_api/app_state.hpp"
#include "base/named_thread.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/updates/session_list.hpp"

namespace ondrel::host_hygiene {

namespace {

// Files of sessions that are gone go, once per host and run, off the
// start's path; the sessions the workspace keeps stay.
std::expected<void, Failure> host_sweep(const launch_plan::LaunchFacts& f, launch_plan::LaunchPlan&) {
  if (!f.host) return {};
  if (auto keep = read_session_list(f.state.workspace_path))
    (void)start_named_thread("host-sweep",
                             [host = *f.host, list = std::move(*keep)] { (void)sweep_host_session_files(host, list); });
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  return c.add(launch_plan::Step::host_sweep, "host_hygiene", host_sweep);
}

}  // namespace ondrel::host_hygiene
